// The e-mail address of the registration and reset forms: with a suffix list from the remote
// configuration, a name without "@" and one of the allowed domains.

export function suffixList(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.filter((entry): entry is string => typeof entry === 'string' && entry.trim() !== '');
}

export function stripAt(name: string): string {
  return name.replaceAll('@', '');
}

export function composeEmail(name: string, suffix: string): string {
  if (name === '') return '';
  return suffix.startsWith('@') ? `${name}${suffix}` : `${name}@${suffix}`;
}
