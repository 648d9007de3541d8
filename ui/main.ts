import { startBootDiagnostics } from './api/bootDiagnostics';
import { createApp } from 'vue';
import ElementPlus from 'element-plus';
import zhCn from 'element-plus/es/locale/lang/zh-cn';
import 'element-plus/dist/index.css';
import App from './App.vue';
import { getTransport, invokeWithTimeout, listen, pushDebugLog } from './api';
import { installBrowserDrops } from './api/browserDrop';
import { dispatchFileDrop } from './terminal/fileDrop';
import { setStorageKeyProvider } from './storage/crypto';
import { backendKeyProvider } from './storage/pageKey';

declare global {
  interface Window {
    // Calls a command exactly as the page does (same transport, no time limit). It gives scripts
    // and end-to-end tests no power the page does not already have.
    __quonInvoke?: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  }
}
// Any name goes straight to the transport: a script may name a command the page never calls.
window.__quonInvoke = async (name, args) => getTransport().call(name, args ?? {});
// The desktop window hands native file drops (with local paths) to every terminal view; each
// view decides by its own frame whether the drop is its own. Heard for the page's whole life.
listen('window-file-drop', (ev) => dispatchFileDrop(ev));
// In browser mode the page stages dropped files with the backend to get the same kind of paths.
if (!(window as { webkit?: { messageHandlers?: { quon?: unknown } } }).webkit?.messageHandlers?.quon) {
  installBrowserDrops(dispatchFileDrop, (text) => pushDebugLog('ui.upload', `drop staging failed: ${text}`));
  // Browser mode: the storage key is the backend's, fetched over the authenticated socket.
  setStorageKeyProvider(
    backendKeyProvider(async (legacyKey) => {
      const answer = await invokeWithTimeout('page_storage_key', legacyKey ? { legacyKey } : {}, 0);
      return String(answer?.key ?? '');
    }),
  );
}

startBootDiagnostics();
// Open the backend channel while the page mounts rather than on the first call.
getTransport();
createApp(App).use(ElementPlus, { locale: zhCn }).mount('#app');

if (location.hash === '#bench') {
  void import('./bench/pageBench').then((m) => m.runPageBench());
}
