import { describe, expect, it } from 'vitest';
import {
  FORM_MESSAGES,
  PASSWORD_PLACEHOLDER,
  focusPassword,
  formResult,
  initialFormState,
  typePassword,
  validateForm,
  type ServerFormState,
} from './serverForm';

const saved = { id: 'a', name: 'prod', host: 'h', port: 2200, username: 'root', hasSavedPassword: true };

function filled(over: Partial<ServerFormState> = {}): ServerFormState {
  return { name: 'n', host: 'h', port: 22, username: 'u', password: 'p', keepPassword: false, ...over };
}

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
      name: '', host: '', port: 22, username: '', password: '', keepPassword: false,
    });
  });

  it('an untouched edit keeps the saved password', () => {
    const s = initialFormState('edit', saved);
    expect(s.password).toBe(PASSWORD_PLACEHOLDER);
    expect(formResult(s)).toEqual({
      name: 'prod', host: 'h', port: 2200, username: 'root', password: '', preservePassword: true,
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
