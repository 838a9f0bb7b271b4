# LV2 plugins' own editors inside our windows: suil wraps an X11 (or GTK 3)
# editor in a GTK 3 widget; lilv says which editors a plugin ships.
pkg_check_modules(SUIL REQUIRED IMPORTED_TARGET suil-0)
target_link_libraries(SorvanePlatformUI PRIVATE PkgConfig::SUIL PkgConfig::LILV PkgConfig::LV2)
