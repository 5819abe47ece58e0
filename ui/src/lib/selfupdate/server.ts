// The host the shell's update checks ask, as the settings screen names it. It belongs to the
// deployment, like the release-manifest address the shell is configured with, and has to name
// the same host.
export const UPDATE_HOST = 'releases.corvane.chat';
