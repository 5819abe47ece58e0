export function mark(name) {
  (window.ran ||= []).push(name);
}
mark('dep');
