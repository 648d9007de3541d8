// A page for the dialogs' browser test only (never part of the bundle): the server form, the
// host-key dialog and the ~/.ssh/config import, each as the page mounts it, against a fake
// backend whose answers the test sets.
import { createApp, h, reactive, ref, shallowRef, type Component } from 'vue';
import ElementPlus from 'element-plus';
import zhCn from 'element-plus/es/locale/lang/zh-cn';
import 'element-plus/dist/index.css';
import { setTransport } from '../../api/transport';
import { FakeBackend } from '../../api/fakeBackend';
import { MemoryStorage, listServers, readStoredServers, type ServerSummary } from '../../storage';
import { Workspace } from '../../workspace/workspace';
import type { HostKeyPrompt } from '../../workspace/hostKeys';
import ServerFormDialog from '../ServerFormDialog.vue';
import HostKeyDialog from '../HostKeyDialog.vue';
import SshConfigImportDialog from '../SshConfigImportDialog.vue';
import { HostKeyPrompts } from '../hostKeyPrompts';
import type { ServerFormResult } from '../serverForm';

/** What the fake backend answers per command: a result, or `{ error }` to fail with. */
const answers: Record<string, unknown> = {};
const backend = new FakeBackend((cmd) => {
  const a = answers[cmd] as { error?: string } | undefined;
  if (a && typeof a === 'object' && typeof a.error === 'string') throw a.error;
  return a ?? null;
});
setTransport(backend);

const storage = new MemoryStorage();
const notices: string[] = [];
const notify = {
  success: (m: string) => void notices.push(`success:${m}`),
  warning: (m: string) => void notices.push(`warning:${m}`),
  error: (m: string) => void notices.push(`error:${m}`),
};
const workspace = new Workspace({ storage, notify });
const confirms: string[] = [];
let confirmAnswer = true;
const actions = {
  storage,
  notify,
  workspace,
  confirm: async (o: { title: string; message: string }) => {
    confirms.push(`${o.title}: ${o.message}`);
    return confirmAnswer;
  },
};

const prompts = new HostKeyPrompts();
const submits: ServerFormResult[] = [];
const hostKeyAnswers: boolean[] = [];
const open = ref(false);
const shown = shallowRef<Component | null>(null);
const props = reactive<Record<string, unknown>>({});

createApp({
  render: () => {
    const c = shown.value;
    if (!c) return null;
    return h(c, {
      ...props,
      open: open.value,
      'onUpdate:open': (v: boolean) => (open.value = v),
      onSubmit: (r: ServerFormResult) => submits.push(r),
    });
  },
})
  .use(ElementPlus, { locale: zhCn })
  .mount('#app');

const dialogs = {
  backend,
  answers,
  submits,
  hostKeyAnswers,
  notices,
  confirms,
  setConfirm(v: boolean) {
    confirmAnswer = v;
  },
  isOpen: () => open.value,
  form(p: { title: string; mode: string; initial?: unknown; servers?: ServerSummary[] }) {
    Object.assign(props, { initial: null, servers: [], ...p });
    shown.value = ServerFormDialog;
    open.value = true;
  },
  hostKeys() {
    Object.assign(props, { prompts, confirm: actions.confirm });
    shown.value = HostKeyDialog;
  },
  /** Asks a question; its answer lands in `hostKeyAnswers`. */
  ask(kind: 'first-contact' | 'changed', prompt: HostKeyPrompt) {
    const asked = kind === 'changed' ? prompts.changed(prompt) : prompts.firstContact(prompt);
    void asked.then((v) => hostKeyAnswers.push(v));
  },
  importConfig() {
    Object.assign(props, { servers: listServers(storage), actions });
    shown.value = SshConfigImportDialog;
    open.value = true;
  },
  stored: () => readStoredServers(storage),
};
export type DialogsHarness = typeof dialogs;

declare global {
  interface Window {
    dialogs: DialogsHarness;
  }
}
window.dialogs = dialogs;
