export {};

declare global {
  /** The program's version, replaced at build time (vite.config.ts). */
  const __VELMORANT_VERSION__: string;

  interface Window {
    /** Engine base address, injected by the desktop shell (e.g. "http://127.0.0.1:41234"). */
    __VELMORANT_API_BASE__?: string | null;
    /** Set to true just before the interface renders for the first time. */
    __VELMORANT_MOUNTED__?: boolean;
    /** Saves what is pending; the desktop shell awaits it before the window closes. */
    __VELMORANT_BEFORE_CLOSE__?: () => Promise<void>;
    /** The desktop shell's command bridge; absent outside the shell. */
    __VELMORANT_SHELL__?: {
      invoke?: (command: string, args: Record<string, unknown>) => Promise<unknown>;
    };
  }
}

interface ImportMetaEnv {
  /** Error-report endpoint built in; empty means reporting never starts. */
  readonly VITE_ERROR_REPORT_DSN?: string;
}
