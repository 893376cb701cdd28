// The frame every desktop screen sits in, apart from the shell so that the build's pre-rendered
// sign-in form takes the same classes without loading the whole shell.
export const SHELL_FRAME_CLASS = 'relative h-full w-full overflow-hidden bg-background text-foreground';
export const SCREEN_CLASS = 'absolute inset-0';
