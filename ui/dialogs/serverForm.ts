// The rules of the add/edit server form, apart from the dialog that shows them.
import type { ServerSummary } from '../api';

export type FormMode = 'add' | 'edit';

export interface ServerFormInitial extends ServerSummary {
  hasSavedPassword: boolean;
}

export interface ServerFormState {
  name: string;
  host: string;
  port: number | null | undefined;
  username: string;
  password: string;
  /** Keep the saved password: submit without one. */
  keepPassword: boolean;
}

export interface ServerFormResult {
  name: string;
  host: string;
  port: number;
  username: string;
  password: string;
  preservePassword: boolean;
}

export const PASSWORD_PLACEHOLDER = '********';
export const KEEP_PASSWORD_HINT = '已保存密码，当前为密文占位；如需修改，直接输入新密码';

export const FORM_MESSAGES = {
  name: '请输入备注名称',
  host: '请输入IP地址',
  port: '请输入端口',
  portRange: '端口范围 1-65535',
  username: '请输入登录账号',
  password: '请输入登录密码',
} as const;

/** The form's fields each time the dialog opens. */
export function initialFormState(mode: FormMode, initial?: ServerFormInitial | null): ServerFormState {
  if (mode === 'add' || !initial) {
    return { name: '', host: '', port: 22, username: '', password: '', keepPassword: false };
  }
  const keep = initial.hasSavedPassword;
  return {
    name: initial.name,
    host: initial.host,
    port: initial.port,
    username: initial.username,
    password: keep ? PASSWORD_PLACEHOLDER : '',
    keepPassword: keep,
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

export type FormField = 'name' | 'host' | 'port' | 'username' | 'password';

/** The message of a failing field rule, or '' when the field passes. */
export function checkField(state: ServerFormState, field: FormField): string {
  switch (field) {
    case 'name':
      return state.name === '' ? FORM_MESSAGES.name : '';
    case 'host':
      return state.host === '' ? FORM_MESSAGES.host : '';
    case 'username':
      return state.username === '' ? FORM_MESSAGES.username : '';
    case 'port': {
      const p = state.port;
      if (p === null || p === undefined || (typeof p === 'number' && Number.isNaN(p))) {
        return FORM_MESSAGES.port;
      }
      return Number.isInteger(p) && p >= 1 && p <= 65535 ? '' : FORM_MESSAGES.portRange;
    }
    case 'password':
      return state.keepPassword || state.password.trim() !== '' ? '' : FORM_MESSAGES.password;
  }
}

export const FORM_FIELDS: readonly FormField[] = ['name', 'host', 'port', 'username', 'password'];

/** Every failing rule, by field. */
export function validateForm(state: ServerFormState): Partial<Record<FormField, string>> {
  const errors: Partial<Record<FormField, string>> = {};
  for (const f of FORM_FIELDS) {
    const m = checkField(state, f);
    if (m) errors[f] = m;
  }
  return errors;
}

/** The result to submit, or null while a rule fails. */
export function formResult(state: ServerFormState): ServerFormResult | null {
  if (Object.keys(validateForm(state)).length > 0) return null;
  return {
    name: state.name,
    host: state.host,
    port: state.port as number,
    username: state.username,
    password: state.keepPassword ? '' : state.password,
    preservePassword: state.keepPassword,
  };
}
