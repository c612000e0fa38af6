// Linked into sanitizer builds only. Csound unloads its plugin libraries when
// an engine is destroyed; memory their static initialisers allocated (FLTK,
// X11, ...) then shows up as leaks from "<unknown module>" that no
// suppression can name. Keeping every library mapped leaves that memory
// reachable, so the leak checker reports only what our code loses.
extern "C" int dlclose(void*) { return 0; }
