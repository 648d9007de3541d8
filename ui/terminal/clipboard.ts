// The system clipboard as the terminal uses it. The asynchronous clipboard needs a secure
// context: browser mode's 127.0.0.1 is one, and the desktop window's own scheme is registered as
// one. Where writing is refused anyway, the older copy command of the page still works inside
// the user's gesture.

export interface TerminalClipboard {
  writeText(text: string): Promise<void>;
  readText(): Promise<string>;
}

function copyWithCommand(text: string): boolean {
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  const focused = document.activeElement as HTMLElement | null;
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  focused?.focus();
  return ok;
}

// The page's paste command into a scratch field: the desktop window allows it for its own page,
// and there it works where the asynchronous clipboard waits without an answer. Browsers refuse it
// at once (false).
function pasteWithCommand(): string | null {
  const area = document.createElement('textarea');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  const focused = document.activeElement as HTMLElement | null;
  area.focus();
  let ok = false;
  try {
    ok = document.execCommand('paste');
  } catch {
    ok = false;
  }
  const text = area.value;
  area.remove();
  focused?.focus();
  return ok ? text : null;
}

export const pageClipboard: TerminalClipboard = {
  async writeText(text) {
    try {
      await navigator.clipboard.writeText(text);
    } catch (err) {
      if (!copyWithCommand(text)) throw err;
    }
  },
  readText() {
    const pasted = pasteWithCommand();
    if (pasted !== null) return Promise.resolve(pasted);
    if (!navigator.clipboard?.readText) return Promise.reject(new Error('clipboard unavailable'));
    return navigator.clipboard.readText();
  },
};
