// The rules of the add/edit server form, apart from the dialog that shows them.
import type { AuthMethod, CheckLoginMethodArgs, ServerSummary } from '../api';
import { JUMP_MESSAGES, LoginSetupError, jumpLinks } from '../workspace/login';

export type FormMode = 'add' | 'edit';

export interface ServerFormInitial extends ServerSummary {
  hasSavedPassword: boolean;
  /** A key server whose key has a saved passphrase. */
  hasSavedPassphrase?: boolean;
}

/** The jump select's value for "a ~/.ssh/config alias, typed": no server id looks like it. */
export const JUMP_ALIAS = '@alias';

export interface ServerFormState {
  name: string;
  host: string;
  port: number | null | undefined;
  username: string;
  authMethod: AuthMethod;
  password: string;
  /** Keep the saved password: submit without one. */
  keepPassword: boolean;
  keyPath: string;
  passphrase: string;
  /** Keep the saved passphrase: submit without one. */
  keepPassphrase: boolean;
  /** '' none, JUMP_ALIAS for `jumpAlias`, otherwise a saved server's id. */
  jump: string;
  jumpAlias: string;
}

export interface ServerFormResult {
  name: string;
  host: string;
  port: number;
  username: string;
  authMethod: AuthMethod;
  password: string;
  preservePassword: boolean;
  keyPath: string;
  passphrase: string;
  preservePassphrase: boolean;
  jumpServerId: string;
  jumpAlias: string;
}

export const PASSWORD_PLACEHOLDER = '********';
export const KEEP_PASSWORD_HINT = '已保存密码，当前为密文占位；如需修改，直接输入新密码';
export const KEEP_PASSPHRASE_HINT = '已保存口令；如需修改直接输入新口令，输入后清空即不再使用口令';

export const AUTH_METHOD_LABELS: Readonly<Record<AuthMethod, string>> = {
  password: '密码',
  key: '私钥文件',
  agent: 'SSH agent',
  config: '按 ~/.ssh/config',
};

export const FORM_MESSAGES = {
  name: '请输入备注名称',
  host: '请输入IP地址',
  alias: '请输入 ~/.ssh/config 中的主机别名',
  port: '请输入端口',
  portRange: '端口范围 1-65535',
  username: '请输入登录账号',
  password: '请输入登录密码',
  keyPath: '请选择私钥文件',
  jumpAlias: '请输入跳板机的 ~/.ssh/config 别名',
  jumpCycle: JUMP_MESSAGES.cycle,
  jumpMissing: JUMP_MESSAGES.missing,
  pickerUnavailable: '无法打开文件选择框，请直接输入私钥文件的路径',
} as const;

function emptyState(): ServerFormState {
  return {
    name: '',
    host: '',
    port: 22,
    username: '',
    authMethod: 'password',
    password: '',
    keepPassword: false,
    keyPath: '',
    passphrase: '',
    keepPassphrase: false,
    jump: '',
    jumpAlias: '',
  };
}

/** The form's fields each time the dialog opens. */
export function initialFormState(
  mode: FormMode,
  initial?: ServerFormInitial | null,
): ServerFormState {
  if (mode === 'add' || !initial) return emptyState();
  const keep = initial.hasSavedPassword;
  const keepPhrase = !!initial.hasSavedPassphrase;
  return {
    name: initial.name,
    host: initial.host,
    port: initial.port,
    username: initial.username,
    authMethod: initial.authMethod ?? 'password',
    password: keep ? PASSWORD_PLACEHOLDER : '',
    keepPassword: keep,
    keyPath: initial.keyPath ?? '',
    passphrase: keepPhrase ? PASSWORD_PLACEHOLDER : '',
    keepPassphrase: keepPhrase,
    jump: initial.jumpServerId ? initial.jumpServerId : initial.jumpAlias ? JUMP_ALIAS : '',
    jumpAlias: initial.jumpAlias ?? '',
  };
}

/** Focusing the field empties the placeholder; leaving it empty still keeps the saved password. */
export function focusPassword(state: ServerFormState): void {
  if (state.keepPassword) state.password = '';
}

/** Typing replaces the saved password with exactly what was typed. */
export function typePassword(state: ServerFormState, value: string): void {
  state.keepPassword = false;
  state.password = value;
}

/** As for the password; typing and then deleting everything means "no passphrase". */
export function focusPassphrase(state: ServerFormState): void {
  if (state.keepPassphrase) state.passphrase = '';
}

export function typePassphrase(state: ServerFormState, value: string): void {
  state.keepPassphrase = false;
  state.passphrase = value;
}

export type FormField =
  | 'name'
  | 'host'
  | 'port'
  | 'username'
  | 'authMethod'
  | 'password'
  | 'keyPath'
  | 'jump'
  | 'jumpAlias';

/** Which fields the form shows for the state's login method and jump. */
export function visibleFields(state: ServerFormState): FormField[] {
  const config = state.authMethod === 'config';
  return [
    'name',
    'host',
    ...(config ? [] : (['port', 'username'] as const)),
    'authMethod',
    ...(state.authMethod === 'password' ? (['password'] as const) : []),
    ...(state.authMethod === 'key' ? (['keyPath'] as const) : []),
    'jump',
    ...(state.jump === JUMP_ALIAS ? (['jumpAlias'] as const) : []),
  ];
}

/** The saved list as the form knows it: enough to follow jump chains. */
export interface FormContext {
  /** The server being edited; null when adding. */
  editingId: string | null;
  servers: readonly ServerSummary[];
}

const NO_CONTEXT: FormContext = { editingId: null, servers: [] };

function jumpMessage(state: ServerFormState, ctx: FormContext): string {
  if (state.jump === '' || state.jump === JUMP_ALIAS) return '';
  // The chain as it would be once this form is saved.
  const self = { id: ctx.editingId ?? '\u0000new', jumpServerId: state.jump };
  const others = ctx.servers.filter((s) => s.id !== ctx.editingId);
  try {
    jumpLinks(self, [...others, self]);
    return '';
  } catch (err) {
    return err instanceof LoginSetupError ? err.message : FORM_MESSAGES.jumpMissing;
  }
}

/** The message of a failing field rule, or '' when the field passes or is not shown. */
export function checkField(
  state: ServerFormState,
  field: FormField,
  ctx: FormContext = NO_CONTEXT,
): string {
  if (!visibleFields(state).includes(field)) return '';
  switch (field) {
    case 'name':
      return state.name === '' ? FORM_MESSAGES.name : '';
    case 'host':
      if (state.host !== '') return '';
      return state.authMethod === 'config' ? FORM_MESSAGES.alias : FORM_MESSAGES.host;
    case 'username':
      return state.username === '' ? FORM_MESSAGES.username : '';
    case 'port': {
      const p = state.port;
      if (p === null || p === undefined || (typeof p === 'number' && Number.isNaN(p))) {
        return FORM_MESSAGES.port;
      }
      return Number.isInteger(p) && p >= 1 && p <= 65535 ? '' : FORM_MESSAGES.portRange;
    }
    case 'authMethod':
      return '';
    case 'password':
      return state.keepPassword || state.password.trim() !== '' ? '' : FORM_MESSAGES.password;
    case 'keyPath':
      return state.keyPath.trim() === '' ? FORM_MESSAGES.keyPath : '';
    case 'jump':
      return jumpMessage(state, ctx);
    case 'jumpAlias':
      return state.jumpAlias.trim() === '' ? FORM_MESSAGES.jumpAlias : '';
  }
}

export const FORM_FIELDS: readonly FormField[] = [
  'name',
  'host',
  'port',
  'username',
  'authMethod',
  'password',
  'keyPath',
  'jump',
  'jumpAlias',
];

/** Every failing rule, by field. */
export function validateForm(
  state: ServerFormState,
  ctx: FormContext = NO_CONTEXT,
): Partial<Record<FormField, string>> {
  const errors: Partial<Record<FormField, string>> = {};
  for (const f of FORM_FIELDS) {
    const m = checkField(state, f, ctx);
    if (m) errors[f] = m;
  }
  return errors;
}

/**
 * What the backend must confirm before the form is saved, each with the field its refusal is
 * shown on: the key file can be read, the agent is there, the aliases exist.
 */
export interface LoginCheck {
  field: FormField;
  args: CheckLoginMethodArgs;
}

export function loginChecks(state: ServerFormState): LoginCheck[] {
  const checks: LoginCheck[] = [];
  if (state.authMethod === 'key') {
    checks.push({ field: 'keyPath', args: { authMethod: 'key', keyPath: state.keyPath } });
  } else if (state.authMethod === 'agent') {
    checks.push({ field: 'authMethod', args: { authMethod: 'agent' } });
  } else if (state.authMethod === 'config') {
    checks.push({ field: 'host', args: { authMethod: 'config', alias: state.host } });
  }
  if (state.jump === JUMP_ALIAS) {
    checks.push({ field: 'jumpAlias', args: { authMethod: 'config', alias: state.jumpAlias } });
  }
  return checks;
}

/** The backend's refusals of `loginChecks`, by field; every check runs, side by side. */
export async function checkLogin(
  state: ServerFormState,
  check: (args: CheckLoginMethodArgs) => Promise<unknown>,
  describe: (err: unknown) => string,
): Promise<Partial<Record<FormField, string>>> {
  const errors: Partial<Record<FormField, string>> = {};
  await Promise.all(
    loginChecks(state).map(async ({ field, args }) => {
      try {
        await check(args);
      } catch (err) {
        errors[field] = describe(err);
      }
    }),
  );
  return errors;
}

/** The result to submit, or null while a rule fails. */
export function formResult(
  state: ServerFormState,
  ctx: FormContext = NO_CONTEXT,
): ServerFormResult | null {
  if (Object.keys(validateForm(state, ctx)).length > 0) return null;
  const method = state.authMethod;
  const password = method === 'password';
  const key = method === 'key';
  // A config server keeps its port unseen; one left unusable before the switch goes back to 22.
  const portOk = checkField({ ...state, authMethod: 'password' }, 'port') === '';
  const port = portOk ? (state.port as number) : 22;
  return {
    name: state.name,
    host: state.host,
    port,
    username: state.username,
    authMethod: method,
    password: password && !state.keepPassword ? state.password : '',
    preservePassword: password && state.keepPassword,
    keyPath: key ? state.keyPath : '',
    passphrase: key && !state.keepPassphrase ? state.passphrase : '',
    preservePassphrase: key && state.keepPassphrase,
    jumpServerId: state.jump !== JUMP_ALIAS ? state.jump : '',
    jumpAlias: state.jump === JUMP_ALIAS ? state.jumpAlias : '',
  };
}
