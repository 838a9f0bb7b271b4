# LV2 instruments installed on the machine, through lilv: discovery, hosting
# and state (platform/src/LV2*.cpp).
pkg_check_modules(LILV REQUIRED IMPORTED_TARGET lilv-0)
pkg_check_modules(LV2 REQUIRED IMPORTED_TARGET lv2)
target_link_libraries(SorvanePlatform PRIVATE PkgConfig::LILV PkgConfig::LV2)
