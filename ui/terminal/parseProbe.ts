// A read-only look at when a terminal widget has parsed session output, for the page benchmarks
// in ui/bench: their figures end when xterm.js has parsed the last byte, and only the widget's
// write callback knows that moment (the acknowledgements to the backend are batched on a timer).
//
// Nothing in the page or the backend sets the probe; a benchmark driver installs it before the
// page loads. Without it a view does nothing more than read the property once at creation. The
// probe receives only text the view has already put on screen and has no way back into the view.

export interface TerminalParseProbe {
  /** The widget of tab `tabId` has parsed `text` (session output as shown, markers removed). */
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
