// Binds the tray agent's self-update seams to the update module, once at start-up of the agent:
// the installer-name rule, the elevated launch through pkexec and the restart watcher (with the
// agent's own clean-up of left-over watcher copies).
#pragma once

namespace krv {

void bindAgentUpdateSeams();

}  // namespace krv
