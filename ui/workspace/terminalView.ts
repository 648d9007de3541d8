// The one place that names the terminal view the panes show.
export { default as TerminalView } from '../terminal/TerminalView.vue';
