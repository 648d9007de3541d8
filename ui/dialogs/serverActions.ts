// What the server dialogs do once the user has answered them: list changes, delete, export and
// import. The dialogs themselves stay thin; these run against a storage, a workspace and notices
// handed in, so they test without a browser.
import { errorText, pickBackupSavePath, saveBackupFile, type ServerSummary } from '../api';
import {
  addServer,
  backupFileName,
  deleteServer,
  exportBackup,
  listServers,
  readBackup,
  restoreBackup,
  updateServer,
  type KeyValueStorage,
} from '../storage';
import type { Notifier, Workspace } from '../workspace/workspace';
import type { FormMode, ServerFormResult } from './serverForm';

export interface ConfirmOptions {
  title: string;
  message: string;
  confirmText: string;
  cancelText: string;
}

export interface ActionDeps {
  storage: KeyValueStorage;
  notify: Notifier;
  workspace: Workspace;
  /** Resolves true when confirmed, false when cancelled or closed. */
  confirm(options: ConfirmOptions): Promise<boolean>;
  now?: () => Date;
}

/**
 * A failure as the notice shows it, never without its reason: some platform errors (a failed
 * file read, WebCrypto's) carry it only in their name, with an empty message.
 */
function failureText(err: unknown): string {
  if (err instanceof Error && err.message === '') return `Error: ${err.name || '未知错误'}`;
  return errorText(err) || '未知错误';
}

export async function submitServerForm(
  deps: ActionDeps,
  mode: FormMode,
  editingId: string | null,
  result: ServerFormResult,
): Promise<void> {
  try {
    const { name, host, port, username, authMethod, keyPath } = result;
    const login = {
      authMethod,
      keyPath,
      ...(result.jumpServerId ? { jumpServerId: result.jumpServerId } : {}),
      ...(result.jumpAlias ? { jumpAlias: result.jumpAlias } : {}),
    };
    if (mode === 'add') {
      const { password, passphrase } = result;
      await addServer({ name, host, port, username, password, passphrase, ...login }, deps.storage);
      deps.notify.success('已新增');
    } else {
      if (!editingId) throw new Error('服务器配置不存在');
      await updateServer(
        {
          id: editingId,
          name,
          host,
          port,
          username,
          ...login,
          ...(result.preservePassword ? {} : { password: result.password }),
          ...(result.preservePassphrase ? {} : { passphrase: result.passphrase }),
        },
        deps.storage,
      );
      deps.notify.success('已更新');
    }
    await deps.workspace.reloadServers();
  } catch (err) {
    deps.notify.error(errorText(err));
  }
}

export async function deleteServerFlow(deps: ActionDeps, server: ServerSummary): Promise<void> {
  const ok = await deps.confirm({
    title: '删除服务器',
    message: `确认删除 ${server.name}？`,
    confirmText: '删除',
    cancelText: '取消',
  });
  if (!ok) return;
  try {
    deleteServer(server.id, deps.storage);
    await deps.workspace.closeServerTabs(server.id);
    deps.notify.success('已删除');
    await deps.workspace.reloadServers();
    if (deps.workspace.tabs.length === 0) void deps.workspace.ensureLocalTerminal();
  } catch (err) {
    deps.notify.error(errorText(err));
  }
}

export async function exportServers(deps: ActionDeps): Promise<void> {
  try {
    const count = listServers(deps.storage).length;
    if (count === 0) {
      deps.notify.warning('当前没有可导出的服务器');
      return;
    }
    const now = deps.now?.() ?? new Date();
    const content = await exportBackup(deps.storage, now);
    const path = await pickBackupSavePath(backupFileName(now));
    if (!path) return;
    await saveBackupFile(path, content);
    deps.notify.success(`已导出 ${count} 台服务器`);
  } catch (err) {
    deps.notify.error(`导出失败：${failureText(err)}`);
  }
}

/** The text of a chosen backup file: checked, confirmed, then restored over the whole list. */
export async function importBackupText(deps: ActionDeps, readText: () => Promise<string>): Promise<void> {
  try {
    const text = await readText();
    const count = await readBackup(text, deps.storage);
    const ok = await deps.confirm({
      title: '导入服务器',
      message: `检测到 ${count} 台服务器备份，导入后将覆盖当前服务器清单，是否继续？`,
      confirmText: '覆盖恢复',
      cancelText: '取消',
    });
    if (!ok) return;
    const restored = await restoreBackup(text, deps.storage);
    deps.workspace.endAllTabs();
    await deps.workspace.reloadServers();
    void deps.workspace.ensureLocalTerminal();
    deps.notify.success(`已恢复 ${restored} 台服务器`);
  } catch (err) {
    deps.notify.error(`导入失败：${failureText(err)}`);
  }
}
