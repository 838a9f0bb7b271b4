# Windows, views and the editors of units (NSWindow, NSView, AUGenericViewController, ...): GTK 3.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
target_link_libraries(SorvanePlatform PRIVATE PkgConfig::GTK3)
