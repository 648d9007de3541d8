// The page's call layer: everything other folders of the page use to reach the backend.
export * from './contract';
export { BackendError } from './codec';
export type { Transport } from './channel';
export { CONNECTION_CLOSED } from './socketTransport';
export { ackOutput, currentConnection, getTransport, setTransport } from './transport';
export {
  ALL_SHAPES,
  CAMEL_SHAPES,
  argShapes,
  errorMessage,
  errorText,
  invokeCommand,
  invokeWithTimeout,
  type ShapeKind,
} from './invoke';
export * from './commands';
export {
  listen,
  listenAppDebug,
  listenSession,
  onAnyStatus,
  onSessionDownloadProgress,
  onSessionOutput,
  onSessionStatus,
  onSessionUploadProgress,
} from './events';
export {
  DEBUG_LOG_LIMIT,
  clearDebugLog,
  debugLog,
  pushDebugLog,
  pushDebugRecord,
  type DebugLogEntry,
} from './debugLog';
