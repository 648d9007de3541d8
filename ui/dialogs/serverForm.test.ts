import { describe, expect, it } from 'vitest';
import type { ServerSummary } from '../api';
import {
  FORM_MESSAGES,
  JUMP_ALIAS,
  PASSWORD_PLACEHOLDER,
  checkLogin,
  focusPassphrase,
  focusPassword,
  formResult,
  initialFormState,
  loginChecks,
  typePassphrase,
  typePassword,
  validateForm,
  visibleFields,
  type FormContext,
  type ServerFormState,
} from './serverForm';

const saved = { id: 'a', name: 'prod', host: 'h', port: 2200, username: 'root', hasSavedPassword: true };

function filled(over: Partial<ServerFormState> = {}): ServerFormState {
  return {
    ...initialFormState('add'),
    name: 'n',
    host: 'h',
    port: 22,
    username: 'u',
    password: 'p',
    ...over,
  };
}

const passwordResult = {
  authMethod: 'password', keyPath: '', passphrase: '', preservePassphrase: false, jumpServerId: '', jumpAlias: '',
};

describe('server form rules', () => {
  it.each([
    [{}, {}],
    [{ name: '', host: '', username: '' }, { name: FORM_MESSAGES.name, host: FORM_MESSAGES.host, username: FORM_MESSAGES.username }],
    [{ port: null }, { port: FORM_MESSAGES.port }],
    [{ port: 0 }, { port: FORM_MESSAGES.portRange }],
    [{ port: 65536 }, { port: FORM_MESSAGES.portRange }],
    [{ port: 22.5 }, { port: FORM_MESSAGES.portRange }],
    [{ port: 65535 }, {}],
    [{ password: '   ' }, { password: FORM_MESSAGES.password }],
    [{ password: '', keepPassword: true }, {}],
    [{ name: ' ', host: ' x ' }, {}],
  ] as const)('%j gives %j', (over, errors) => {
    expect(validateForm(filled(over as Partial<ServerFormState>))).toEqual(errors);
  });

  it('takes names, hosts and user names as typed', () => {
    expect(formResult(filled({ name: ' a ', host: ' h ', username: ' u ' }))).toMatchObject({
      name: ' a ',
      host: ' h ',
      username: ' u ',
    });
  });
});

describe('saved password keep flag', () => {
  it('opens an add form empty with port 22', () => {
    expect(initialFormState('add', saved)).toEqual({
      name: '', host: '', port: 22, username: '', authMethod: 'password', password: '', keepPassword: false,
      keyPath: '', passphrase: '', keepPassphrase: false, jump: '', jumpAlias: '',
    });
  });

  it('an untouched edit keeps the saved password', () => {
    const s = initialFormState('edit', saved);
    expect(s.password).toBe(PASSWORD_PLACEHOLDER);
    expect(formResult(s)).toEqual({
      name: 'prod', host: 'h', port: 2200, username: 'root', password: '', preservePassword: true, ...passwordResult,
    });
  });

  it('focusing and leaving the field empty still keeps it', () => {
    const s = initialFormState('edit', saved);
    focusPassword(s);
    expect(s.password).toBe('');
    expect(formResult(s)).toMatchObject({ password: '', preservePassword: true });
  });

  it('typing replaces it; typing and deleting everything is refused', () => {
    const s = initialFormState('edit', saved);
    focusPassword(s);
    typePassword(s, 'new');
    expect(formResult(s)).toMatchObject({ password: 'new', preservePassword: false });
    typePassword(s, '');
    expect(formResult(s)).toBeNull();
    expect(validateForm(s)).toEqual({ password: FORM_MESSAGES.password });
  });

  it('an edit without a saved password starts empty and requires one', () => {
    const s = initialFormState('edit', { ...saved, hasSavedPassword: false });
    expect([s.password, s.keepPassword]).toEqual(['', false]);
    expect(formResult(s)).toBeNull();
  });
});

describe('login methods and jumps', () => {
  it.each([
    ['password', '', ['name', 'host', 'port', 'username', 'authMethod', 'password', 'jump']],
    ['key', '', ['name', 'host', 'port', 'username', 'authMethod', 'keyPath', 'jump']],
    ['agent', '', ['name', 'host', 'port', 'username', 'authMethod', 'jump']],
    ['config', '', ['name', 'host', 'authMethod', 'jump']],
    ['agent', JUMP_ALIAS, ['name', 'host', 'port', 'username', 'authMethod', 'jump', 'jumpAlias']],
  ] as const)('%s with jump %j shows %j', (authMethod, jump, fields) => {
    expect(visibleFields(filled({ authMethod, jump }))).toEqual(fields);
  });

  // Only the shown fields are checked: a hidden password, port or user never blocks a save.
  it.each([
    [{ authMethod: 'key', password: '' }, { keyPath: FORM_MESSAGES.keyPath }],
    [{ authMethod: 'key', password: '', keyPath: '  ' }, { keyPath: FORM_MESSAGES.keyPath }],
    [{ authMethod: 'key', password: '', keyPath: '/k' }, {}],
    [{ authMethod: 'agent', password: '' }, {}],
    [{ authMethod: 'agent', username: '' }, { username: FORM_MESSAGES.username }],
    [{ authMethod: 'config', password: '', port: null, username: '' }, {}],
    [{ authMethod: 'config', host: '' }, { host: FORM_MESSAGES.alias }],
    [{ jump: JUMP_ALIAS, jumpAlias: '' }, { jumpAlias: FORM_MESSAGES.jumpAlias }],
    [{ jump: '', jumpAlias: '' }, {}],
  ] as const)('%j gives %j', (over, errors) => {
    expect(validateForm(filled(over as Partial<ServerFormState>))).toEqual(errors);
  });

  // Saved servers: a jumps to b, b jumps to c, c has none.
  const list: ServerSummary[] = [
    { id: 'a', name: 'a', host: 'a', port: 22, username: 'u', jumpServerId: 'b' },
    { id: 'b', name: 'b', host: 'b', port: 22, username: 'u', jumpServerId: 'c' },
    { id: 'c', name: 'c', host: 'c', port: 22, username: 'u' },
  ];
  it.each([
    ['a new server through a', null, 'a', ''],
    ['c through a: c, a, b, c', 'c', 'a', FORM_MESSAGES.jumpCycle],
    ['b through a', 'b', 'a', FORM_MESSAGES.jumpCycle],
    ['a through itself', 'a', 'a', FORM_MESSAGES.jumpCycle],
    ['c through b (b already reaches c)', 'c', 'b', FORM_MESSAGES.jumpCycle],
    ['a through c instead of b', 'a', 'c', ''],
    ['a server through one deleted meanwhile', null, 'gone', FORM_MESSAGES.jumpMissing],
  ] as const)('jump: %s', (_name, editingId, jump, message) => {
    const ctx: FormContext = { editingId, servers: list };
    expect(validateForm(filled({ jump }), ctx).jump ?? '').toBe(message);
  });

  it('results carry only what the method uses', () => {
    expect(formResult(filled({ authMethod: 'key', keyPath: '/k', passphrase: 'x', password: 'stale' }))).toMatchObject({
      authMethod: 'key', password: '', preservePassword: false, keyPath: '/k', passphrase: 'x', preservePassphrase: false,
    });
    const ctx = { editingId: null, servers: [{ id: 'a', name: 'a', host: 'a', port: 22, username: 'u' }] };
    expect(formResult(filled({ authMethod: 'agent', keyPath: '/k', password: 'stale', jump: 'a' }), ctx)).toMatchObject({
      authMethod: 'agent', password: '', keyPath: '', passphrase: '', jumpServerId: 'a', jumpAlias: '',
    });
    expect(formResult(filled({ authMethod: 'config', port: null, jump: JUMP_ALIAS, jumpAlias: 'bastion' }))).toMatchObject({
      authMethod: 'config', port: 22, jumpServerId: '', jumpAlias: 'bastion',
    });
    expect(formResult(filled({ authMethod: 'config', port: 2222 }))).toMatchObject({ port: 2222 });
  });

  it('an edit keeps the saved passphrase until one is typed; typed and cleared means none', () => {
    const key = { ...saved, authMethod: 'key' as const, keyPath: '/k', hasSavedPassword: false, hasSavedPassphrase: true };
    const s = initialFormState('edit', key);
    expect([s.authMethod, s.keyPath, s.passphrase, s.keepPassphrase]).toEqual(['key', '/k', PASSWORD_PLACEHOLDER, true]);
    focusPassphrase(s);
    expect(formResult(s)).toMatchObject({ passphrase: '', preservePassphrase: true });
    typePassphrase(s, 'new');
    expect(formResult(s)).toMatchObject({ passphrase: 'new', preservePassphrase: false });
    typePassphrase(s, '');
    expect(formResult(s)).toMatchObject({ passphrase: '', preservePassphrase: false });
  });

  it('an edit opens with the jump it has', () => {
    expect(initialFormState('edit', { ...saved, jumpServerId: 'b' })).toMatchObject({ jump: 'b', jumpAlias: '' });
    expect(initialFormState('edit', { ...saved, jumpAlias: 'edge' })).toMatchObject({ jump: JUMP_ALIAS, jumpAlias: 'edge' });
  });

  it.each([
    ['password', {}, []],
    ['key', { keyPath: '/k' }, [{ field: 'keyPath', args: { authMethod: 'key', keyPath: '/k' } }]],
    ['agent', {}, [{ field: 'authMethod', args: { authMethod: 'agent' } }]],
    ['config', { host: 'web' }, [{ field: 'host', args: { authMethod: 'config', alias: 'web' } }]],
    ['password', { jump: JUMP_ALIAS, jumpAlias: 'edge' }, [{ field: 'jumpAlias', args: { authMethod: 'config', alias: 'edge' } }]],
  ] as const)('a %s server %j is checked by the backend with %j', (authMethod, over, checks) => {
    expect(loginChecks(filled({ authMethod, ...over }))).toEqual(checks);
  });

  it('puts each refusal of the backend on its field', async () => {
    const state = filled({ authMethod: 'config', host: 'nope', jump: JUMP_ALIAS, jumpAlias: 'edge' });
    const errors = await checkLogin(
      state,
      async (a) => {
        if (a.alias === 'nope') throw new Error(`~/.ssh/config 中没有名为 ${a.alias} 的主机`);
        return null;
      },
      (err) => (err as Error).message,
    );
    expect(errors).toEqual({ host: '~/.ssh/config 中没有名为 nope 的主机' });
  });
});
