// Entry script: picks the data adapter and starts the shell.
import { createCaller, createHostAdapter } from './api.js';
import { createCloudApi } from './cloud.js';
import { createDemoAdapter, demoCount } from './demo.js';
import { startApp, showSessionLost } from './shell.js';
import * as cameras from './screens/cameras.js';
import * as camera from './screens/camera.js';
import * as add from './screens/add.js';
import * as manual from './screens/manual.js';
import * as status from './screens/status.js';
import * as account from './screens/account.js';
import * as subscription from './screens/subscription.js';
import * as events from './screens/events.js';
import * as clipstore from './screens/clipstore.js';

const n = demoCount(location.search);
let api;
if (n !== null) {
  api = createDemoAdapter(n);
  document.getElementById('demo-badge').hidden = false;
} else {
  api = createHostAdapter(createCaller({ onSessionLost: showSessionLost }));
}

// Screens of this build.
const screens = {
  cameras: cameras.screen,
  camera: camera.screen,
  add: add.screen,
  manual: manual.screen,
  status: status.screen,
  account: account.screen,
  subscription: subscription.screen,
};
// The events and clip storage screens exist only where the adapter has detection.
if (api.can.detection) Object.assign(screens, { events: events.screen, clipstore: clipstore.screen });

// A capability needs its screen in this build as well as the host's routes:
// without the account screen the account link and the account poll stay off.
if (!screens.account) api.can.account = false;

// Remote viewing goes through the host's relay of the account's homes; the
// shell lets screens use it only while the host is linked with the view right.
const cloud = api.can.account && api.call
  ? createCloudApi(api.call, { sites: 'api/cloud/sites', viewTickets: 'api/cloud/view-tickets' }, 'go2rtc/video-stream.js', true)
  : null;

window.__krvApp = startApp({ api, cloud, screens, mode: 'desktop' });
