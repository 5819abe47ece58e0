// The command bridge the desktop shell injects into every window before the page runs.
declare global {
  interface CorvaneBridge {
    invoke(name: string, args?: unknown): Promise<unknown>;
    listen(event: string, callback: (message: { event: string; payload: unknown }) => void): () => void;
  }
  interface Window {
    __corvane?: CorvaneBridge;
  }
}
export {};
