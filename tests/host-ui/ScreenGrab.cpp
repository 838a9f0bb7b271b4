// screen-grab: writes a rectangle of the screen of $DISPLAY as a PNG file.
//
//     screen-grab <output.png> [<x> <y> <width> <height>]
//
// Without a rectangle the whole screen. Used by scripts/editor-screenshots.sh.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 6) {
        std::fprintf(stderr, "usage: %s <output.png> [<x> <y> <width> <height>]\n", argv[0]);
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "screen-grab: cannot open the display\n");
        return 1;
    }
    GdkWindow* root = gdk_get_default_root_window();
    int x = 0, y = 0, width = gdk_window_get_width(root), height = gdk_window_get_height(root);
    if (argc == 6) {
        x = std::atoi(argv[2]);
        y = std::atoi(argv[3]);
        width = std::atoi(argv[4]);
        height = std::atoi(argv[5]);
    }
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, x, y, width, height);
    if (!picture) {
        std::fprintf(stderr, "screen-grab: nothing to grab at %d,%d %dx%d\n", x, y, width, height);
        return 1;
    }
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(picture, argv[1], "png", &error, "compression", "9", nullptr);
    if (!saved) std::fprintf(stderr, "screen-grab: %s\n", error ? error->message : "cannot write the file");
    g_object_unref(picture);
    return saved ? 0 : 1;
}
