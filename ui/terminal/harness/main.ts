// A page for the view's browser test only (never part of the bundle): mounts one TerminalView
// against a fake backend and lets the test drive both.
import { createApp, h, reactive, ref } from 'vue';
import { setTransport } from '../../api/transport';
import { FakeBackend } from '../../api/fakeBackend';
import TerminalView from '../TerminalView.vue';
import { dispatchFileDrop, type FileDropEvent } from '../fileDrop';

type ViewProps = InstanceType<typeof TerminalView>['$props'];
type Exposed = {
  probeRemoteCwd(): Promise<string>;
  runRemoteShell(command: string, limitMs?: number): Promise<number>;
  handleFileDrop(ev: {
    type: 'enter' | 'over' | 'drop' | 'leave';
    position?: { x: number; y: number } | null;
    paths?: string[];
  }): void;
};

const backend = new FakeBackend();
setTransport(backend);

const props = reactive<Record<string, unknown>>({});
const shown = ref(false);
const view = ref<Exposed | null>(null);

createApp({
  render: () => (shown.value ? h(TerminalView, { ...(props as unknown as ViewProps), ref: view }) : null),
}).mount('#pane');

const harness = {
  backend,
  mount(initial: Record<string, unknown>) {
    Object.assign(props, initial);
    shown.value = true;
  },
  update(change: Record<string, unknown>) {
    Object.assign(props, change);
  },
  unmount() {
    shown.value = false;
  },
  view: () => view.value,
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
