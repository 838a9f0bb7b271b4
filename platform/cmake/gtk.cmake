# The window system (GTK 3) and what is built on it -- windows, views, view
# controllers, the generic parameter editor and the built-in instruments'
# panel -- in a library of their own, SorvanePlatformUI, so that processes
# that show no windows (the effect, inserted into any workstation) never load
# GTK. Programs that present editors, and units that bring their own views,
# link it; GTK's headers and libraries come with it.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)

file(GLOB platform_ui_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/ui/*.cpp)
add_library(SorvanePlatformUI SHARED ${platform_ui_sources})
target_include_directories(SorvanePlatformUI PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/src/ui)
target_link_libraries(SorvanePlatformUI PUBLIC SorvanePlatform PkgConfig::GTK3)
