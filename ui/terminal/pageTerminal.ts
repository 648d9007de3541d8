// Builds a tab's terminal for the page: the xterm.js widget, the component kit's notices and
// boxes, the page's storage and the benchmarks' parse probe when one is installed.
import { ElMessage, ElMessageBox } from 'element-plus';
import { pageStorage } from '../storage/webStorage';
import type { TerminalTab } from '../workspace/model';
import { installedParseProbe } from './parseProbe';
import { pageClipboard } from './clipboard';
import { TabTerminal, type TerminalUi } from './tabTerminal';
import type { TabKeyAction } from './terminalKeys';
import { createXtermWidget } from './xtermWidget';

const elementUi: TerminalUi = {
  warn: (message) => void ElMessage.warning(message),
  error: (message) => void ElMessage.error(message),
  success: (message) => void ElMessage.success(message),
  confirm: (title, message, ok, cancel) =>
    ElMessageBox.confirm(message, title, {
      type: 'warning',
      confirmButtonText: ok,
      cancelButtonText: cancel,
    }).then(
      () => true,
      () => false,
    ),
  prompt: (title, message, initial, ok, cancel, check) =>
    ElMessageBox.prompt(message, title, {
      inputValue: initial,
      confirmButtonText: ok,
      cancelButtonText: cancel,
      inputValidator: check,
    }).then(
      (answer) => answer.value,
      () => null,
    ),
};

export function createPageTerminal(
  tab: TerminalTab,
  fontSize: number,
  tabKeys?: (action: TabKeyAction) => void,
): TabTerminal {
  return new TabTerminal(tab, {
    widget: createXtermWidget(tab.kind !== 'local', fontSize),
    ui: elementUi,
    storage: pageStorage(),
    probe: installedParseProbe(),
    clipboard: pageClipboard,
    tabKeys,
  });
}
