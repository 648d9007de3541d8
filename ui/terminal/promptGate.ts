// Whether a command may be typed into a remote terminal: only when its shell stands at a prompt.
// Our file actions type whole command lines; typed into vim, less or a running command they land
// in the user's file or in the next program's input instead.

/** What the screen tells about the program in front of the shell. */
export interface ScreenModes {
  /** Full-screen programs (vim, less, htop, pagers) draw on the alternate screen. */
  alternateScreen: boolean;
  /** Bracketed paste is on now. */
  bracketedPaste: boolean;
  /**
   * It has been on at least once in this terminal. bash >= 5.1 and zsh turn it on before each
   * prompt and off when a command starts; a shell that never turned it on tells nothing by it.
   */
  bracketedPasteSeen: boolean;
}

export function atShellPrompt(m: ScreenModes): boolean {
  if (m.alternateScreen) return false;
  if (m.bracketedPasteSeen && !m.bracketedPaste) return false;
  return true;
}
