// Writing text to the clipboard from the copy buttons. A failed write is not reported: the
// buttons say "copied" the same way, as the user can see the text and select it by hand.

/** How long a copy button reads "copied". */
export const COPIED_MARK_MS = 2000;

function copyThroughSelection(text: string): void {
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  try {
    document.execCommand('copy');
  } finally {
    area.remove();
  }
}

export async function writeClipboard(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // a page without clipboard permission still has the older copy command
  }
  try {
    copyThroughSelection(text);
  } catch {
    // not reported
  }
}
