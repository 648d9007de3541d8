// A page for the terminal's browser test only (never part of the bundle): one tab's terminal,
// built as the page builds it, shown by one TerminalView pane against a fake backend; the test
// drives both, and may take the pane away and bring it back while the terminal lives on.
import { createApp, h, reactive, ref, shallowRef } from 'vue';
import { setTransport } from '../../api/transport';
import { FakeBackend } from '../../api/fakeBackend';
import type { TerminalTab } from '../../workspace/model';
import TerminalView from '../TerminalView.vue';
import { createPageTerminal } from '../pageTerminal';
import type { TabTerminal } from '../tabTerminal';
import { dispatchFileDrop, type FileDropEvent } from '../fileDrop';

const backend = new FakeBackend();
setTransport(backend);

const shown = ref(false);
const fontSize = ref(14);
const terminal = shallowRef<TabTerminal | null>(null);
let tab: TerminalTab | null = null;

createApp({
  render: () =>
    shown.value && terminal.value
      ? h(TerminalView, { terminal: terminal.value, fontSize: fontSize.value, key: terminal.value.tabId })
      : null,
}).mount('#pane');

/** The props the old view took, mapped onto the tab record the terminal reads. */
function apply(target: TerminalTab, change: Record<string, unknown>): void {
  for (const [key, value] of Object.entries(change)) {
    if (key === 'connectionStatus') target.status = String(value);
    else if (key === 'reconnectAttempts') target.reconnectAttempts = Number(value);
    else if (key === 'sessionId') target.sessionId = (value as string | null) ?? null;
    else if (key === 'fontSize') fontSize.value = Number(value);
  }
}

const harness = {
  backend,
  mount(initial: Record<string, unknown>) {
    const kind = initial.kind === 'local' ? 'local' : 'ssh';
    tab = reactive<TerminalTab>({
      kind,
      tabId: String(initial.tabId),
      server: {
        id: 'srv',
        name: String(initial.title ?? ''),
        host: String(initial.host ?? ''),
        port: Number(initial.port ?? 22),
        username: String(initial.username ?? ''),
      },
      status: 'connecting',
      sessionId: null,
      reconnectAttempts: 0,
      reconnectTimer: null,
      closeRequested: false,
      lastStatusMessage: '',
      lastStatusCode: '',
    }) as TerminalTab;
    apply(tab, initial);
    terminal.value = createPageTerminal(tab, fontSize.value);
    shown.value = true;
  },
  update(change: Record<string, unknown>) {
    if (tab) apply(tab, change);
  },
  /** Takes the pane away; the terminal stays. */
  hide() {
    shown.value = false;
  },
  show() {
    shown.value = true;
  },
  /** The tab is closed: pane and terminal end. */
  unmount() {
    shown.value = false;
    terminal.value?.dispose();
    terminal.value = null;
  },
  view: () => terminal.value,
  drop: (ev: FileDropEvent) => dispatchFileDrop(ev),
  rows: () =>
    [...document.querySelectorAll('.xterm-rows > div')]
      .map((row) => (row.textContent ?? '').replace(/\u00a0/g, ' ').trimEnd())
      .join('\n'),
};

declare global {
  interface Window {
    harness: typeof harness;
  }
}
window.harness = harness;
