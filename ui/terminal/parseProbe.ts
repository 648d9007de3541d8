// A read-only look at when a terminal widget has parsed session output, for the page benchmarks
// in ui/bench: their figures end when xterm.js has parsed the last byte, and only the widget's
// write callback knows that moment (the acknowledgements to the backend are batched on a timer).
//
// Nothing in the page or the backend sets the probe; a benchmark driver installs it before the
// page loads. Without it a tab's terminal does nothing more than read the property once at its
// creation. The probe receives only text the terminal has already put on screen (its output
// writes, which may also carry the terminal's own status lines) and has no way back into it.

export interface TerminalParseProbe {
  /** The widget of tab `tabId` has parsed `text` (one write: output as shown, markers removed). */
  parsed(tabId: string, text: string): void;
}

declare global {
  interface Window {
    __quonParseProbe?: TerminalParseProbe;
  }
}

export function installedParseProbe(): TerminalParseProbe | undefined {
  return typeof window === 'undefined' ? undefined : window.__quonParseProbe;
}
