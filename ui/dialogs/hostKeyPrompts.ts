// The host-key questions waiting for the person, shown one at a time by HostKeyDialog: the
// workspace asks through HostKeyAsker and waits; the dialog answers the question in front.
import { shallowReactive } from 'vue';
import type { HostKeyAsker, HostKeyPrompt } from '../workspace/hostKeys';

export type HostKeyQuestionKind = 'first-contact' | 'changed';

export interface HostKeyQuestion {
  kind: HostKeyQuestionKind;
  prompt: HostKeyPrompt;
}

interface Waiting extends HostKeyQuestion {
  answer(value: boolean): void;
}

export class HostKeyPrompts implements HostKeyAsker {
  /** The questions in the order they were asked; the first is the one shown. */
  private readonly queue = shallowReactive<Waiting[]>([]);

  get current(): HostKeyQuestion | null {
    const first = this.queue[0];
    return first ? { kind: first.kind, prompt: first.prompt } : null;
  }

  get pending(): number {
    return this.queue.length;
  }

  firstContact(prompt: HostKeyPrompt): Promise<boolean> {
    return this.ask('first-contact', prompt);
  }

  changed(prompt: HostKeyPrompt): Promise<boolean> {
    return this.ask('changed', prompt);
  }

  /**
   * Answers the question shown: for a first contact true accepts the key; for a changed key true
   * deletes the old entry (the dialog has had it confirmed). Closing the dialog answers false.
   */
  answer(value: boolean): void {
    const question = this.queue.shift();
    question?.answer(value);
  }

  /** Everything still waiting is refused (the page goes away). */
  refuseAll(): void {
    while (this.queue.length > 0) this.answer(false);
  }

  private ask(kind: HostKeyQuestionKind, prompt: HostKeyPrompt): Promise<boolean> {
    return new Promise<boolean>((resolve) => {
      this.queue.push({ kind, prompt, answer: resolve });
    });
  }
}
