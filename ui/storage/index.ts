// The page's server records: storage keys, encryption, the server list and the backup file.
export * from './webStorage';
export * from './crypto';
export * from './servers';
export * from './backup';
