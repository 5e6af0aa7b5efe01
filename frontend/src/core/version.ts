export const APP_NAME = 'Velmorant';
// Set by the build from the repository's VERSION file.
export const APP_VERSION: string = __VELMORANT_VERSION__;
