/*
 * Opens a folder picker, either through a replaceable hook set by set_chooser or through GTK's
 * native chooser, and reports the outcome later through a callback. The callback is moved to the
 * heap so that the captureless response handler can take ownership, call it once and free it. A
 * cancelled or closed dialog yields an empty optional.
 */
#include "platform/folder_chooser.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <utility>

namespace folder_chooser {

namespace {

Chooser& replaced() {
  static Chooser c;
  return c;
}

void native(GtkWindow* parent, const std::string& title, const std::string& start, Chosen done) {
  GtkFileChooserNative* dlg = gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                          "_Choose", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
  std::error_code ec;
  // A missing start folder is ignored. The error_code overload keeps is_directory from throwing on
  // unreadable paths.
  if (!start.empty() && std::filesystem::is_directory(start, ec))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), start.c_str());
  // Shown without its own loop: the window keeps drawing while it is open.
  auto* held = new Chosen(std::move(done));
  g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     // Ownership of the heap callback passes here, so it is freed after this
                     // single response however the call ends.
                     std::unique_ptr<Chosen> k(static_cast<Chosen*>(p));
                     std::optional<std::string> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         path = f;
                         g_free(f);
                       }
                     }
                     // Drops the reference returned by gtk_file_chooser_native_new, once per
                     // dialog.
                     g_object_unref(d);
                     (*k)(std::move(path));
                   }),
                   held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

}  // namespace

void choose(GtkWindow* parent, const std::string& title, const std::string& start, Chosen done) {
  // A non-empty replacement takes over entirely, and the native dialog is never created.
  if (replaced()) return replaced()(parent, title, start, std::move(done));
  native(parent, title, start, std::move(done));
}

void set_chooser(Chooser c) { replaced() = std::move(c); }

}  // namespace folder_chooser
