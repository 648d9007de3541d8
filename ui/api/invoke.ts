// Command calls with a time limit and the argument-shape fallback, keyed by the contract's
// command names: a call names a command the backend has, with the arguments it takes.
import { BackendError } from './codec';
import type { CommandArgs, CommandName, CommandResult } from './contract';
import { getTransport } from './transport';

// ---- How a failure reads

/**
 * A failure as text for the user: a backend failure is its text as the backend wrote it; a
 * failure raised in the page reads "Error: " + its message.
 */
export function errorText(err: unknown): string {
  if (err instanceof BackendError) return err.message;
  if (err instanceof Error) return `Error: ${err.message}`;
  if (typeof err === 'string') return err;
  return String(err);
}

/** A failure's message alone, without the "Error: " of a page failure. */
export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

export function timeoutMessage(name: string, limitMs: number): string {
  return `${name} 调用超时（${limitMs}ms）`;
}

// ---- Calls

/** One call in whatever spelling `args` has, with a time limit; see `invokeWithTimeout`. */
function callWithTimeout(
  name: string,
  args: unknown,
  limitMs: number,
  onLate?: (value: unknown) => void,
): Promise<unknown> {
  let call: Promise<unknown>;
  try {
    call = getTransport().call(name, args);
  } catch (err) {
    call = Promise.reject(err instanceof Error ? err : new Error(String(err)));
  }
  if (!(limitMs > 0)) return call;
  return new Promise<unknown>((resolve, reject) => {
    const timer = setTimeout(() => {
      reject(new Error(timeoutMessage(name, limitMs)));
      // The backend goes on with the call; whoever made it may have to undo a late success.
      if (onLate) call.then(onLate, () => {});
    }, limitMs);
    call.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (err: unknown) => {
        clearTimeout(timer);
        reject(err);
      },
    );
  });
}

/**
 * Calls a command, failing with "{name} 调用超时（{limit}ms）" when the limit passes
 * first. A limit of 0 or less means no limit. The backend call is not cancelled: a late
 * answer is dropped.
 */
export function invokeWithTimeout<C extends CommandName>(
  name: C,
  args: CommandArgs<C>,
  limitMs: number,
  onLate?: (value: CommandResult<C>) => void,
): Promise<CommandResult<C>> {
  const late = onLate as ((value: unknown) => void) | undefined;
  return callWithTimeout(name, args, limitMs, late) as Promise<CommandResult<C>>;
}

/** The four argument spellings, in the order they are tried. */
export type ShapeKind = 'camel' | 'snake' | 'wrappedCamel' | 'wrappedSnake';

export const ALL_SHAPES: readonly ShapeKind[] = ['camel', 'snake', 'wrappedCamel', 'wrappedSnake'];
export const CAMEL_SHAPES: readonly ShapeKind[] = ['camel', 'wrappedCamel'];

export function snakeKey(key: string): string {
  return key.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
}

/**
 * The argument objects for one call, one per shape kind, in the given order. Keys whose value is
 * undefined are left out (an optional argument that is absent).
 */
export function argShapes(
  values: object,
  kinds: readonly ShapeKind[] = ALL_SHAPES,
): Record<string, unknown>[] {
  const camel: Record<string, unknown> = {};
  const snake: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(values)) {
    if (value === undefined) continue;
    camel[key] = value;
    snake[snakeKey(key)] = value;
  }
  return kinds.map((kind) => {
    switch (kind) {
      case 'camel':
        return { ...camel };
      case 'snake':
        return { ...snake };
      case 'wrappedCamel':
        return { args: { ...camel } };
      case 'wrappedSnake':
        return { args: { ...snake } };
    }
  });
}

function isArgsRejection(err: unknown): boolean {
  return errorText(err).includes('invalid args');
}

export interface InvokeOptions<C extends CommandName> {
  /** The spellings to try, in order; every one by default. */
  shapes?: readonly ShapeKind[];
  /** Hears a success that came after the time limit had failed the call. */
  onLate?: (value: CommandResult<C>) => void;
}

/**
 * Tries `args` in each argument shape in order with the same limit. Only an "invalid args"
 * failure moves on to the next shape; any other failure, a timeout included, is the answer. When
 * every shape was rejected, the last rejection is the answer.
 */
export async function invokeCommand<C extends CommandName>(
  name: C,
  args: CommandArgs<C>,
  limitMs: number,
  options: InvokeOptions<C> = {},
): Promise<CommandResult<C>> {
  const shapes = argShapes(args, options.shapes);
  if (shapes.length === 0) throw new Error(`${name}: no argument shapes`);
  let rejection: unknown;
  for (const shape of shapes) {
    try {
      return (await callWithTimeout(
        name,
        shape,
        limitMs,
        options.onLate as ((value: unknown) => void) | undefined,
      )) as CommandResult<C>;
    } catch (err) {
      if (!isArgsRejection(err)) throw err;
      rejection = err;
    }
  }
  throw rejection;
}
