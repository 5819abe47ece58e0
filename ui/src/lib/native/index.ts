export { invoke, invokeDirect, errorText, DIRECT_NAMES } from './invoke';
export { listen } from './events';
export { api, appVersion, openUrl, setBadge, relaunch, isHttpsUrl } from './commands';
