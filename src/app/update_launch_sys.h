// Binds the tray agent's self-update parts to the update module, once at start-up of the agent:
// the installer-name rule, the elevated launch through pkexec and the restart watcher (with the
// agent's own clean-up of left-over watcher copies).
#pragma once

namespace krv {

struct agentUpdateOps;

void bindAgentUpdateSeams(agentUpdateOps& a);

}  // namespace krv
