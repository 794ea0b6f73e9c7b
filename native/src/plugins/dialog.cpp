/*
 * Reads the file chooser's options from JSON, turns each filter's extensions into case-insensitive
 * glob patterns and shows GTK's native chooser without blocking. The completion callback travels
 * to the "response" handler inside a heap-allocated PendingChooser passed as signal data. That
 * handler collects the chosen paths, releases the handler, the dialog and the PendingChooser, and
 * only then calls the callback.
 */
#include "plugins/dialog.h"

#include <gtk/gtk.h>

#include <cctype>
#include <memory>

namespace shell::plugins {

std::expected<OpenFileOptions, std::string> open_file_options_from_json(const nlohmann::json& json) {
  OpenFileOptions options;
  // A null value means no options were given, so every default applies.
  if (json.is_null()) return options;
  if (!json.is_object()) return std::unexpected("the dialog options are not an object");
  // A member that is missing or null keeps its default. Any other type is rejected rather than
  // converted.
  if (const auto multiple = json.find("multiple"); multiple != json.end() && !multiple->is_null()) {
    if (!multiple->is_boolean()) return std::unexpected("the dialog option `multiple` is not a boolean");
    options.multiple = multiple->get<bool>();
  }
  if (const auto title = json.find("title"); title != json.end() && !title->is_null()) {
    if (!title->is_string()) return std::unexpected("the dialog option `title` is not a text");
    options.title = title->get<std::string>();
  }
  if (const auto filters = json.find("filters"); filters != json.end() && !filters->is_null()) {
    if (!filters->is_array()) return std::unexpected("the dialog option `filters` is not a list");
    for (const auto& entry : *filters) {
      // find() is only called on objects; otherwise `end()` stands in, and the check below fails
      // the entry.
      const auto name = entry.is_object() ? entry.find("name") : entry.end();
      const auto extensions = entry.is_object() ? entry.find("extensions") : entry.end();
      if (!entry.is_object() || name == entry.end() || !name->is_string() || extensions == entry.end() ||
          !extensions->is_array()) {
        return std::unexpected("a dialog filter is not {\"name\": text, \"extensions\": [text, ...]}");
      }
      FileFilter filter{name->get<std::string>(), {}};
      for (const auto& extension : *extensions) {
        if (!extension.is_string()) return std::unexpected("a dialog filter's extension is not a text");
        filter.extensions.push_back(extension.get<std::string>());
      }
      options.filters.push_back(std::move(filter));
    }
  }
  return options;
}

std::string extension_pattern(std::string_view extension) {
  // A lone "*" stays as it is and matches every file, with no dot required.
  if (extension == "*") return "*";
  std::string pattern = "*.";
  // For example, "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]": letters match either case, and other
  // characters stand as they are.
  for (const char c : extension) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalpha(byte)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(byte));
      pattern += static_cast<char>(std::toupper(byte));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      pattern += '[';  // a glob character of the extension stands for itself
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// Each extension adds its own pattern, so a file whose name matches any one of them passes the
// filter.
GtkFileFilter* make_file_filter(const FileFilter& filter) {
  GtkFileFilter* gtk_filter = gtk_file_filter_new();
  gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
  for (const auto& extension : filter.extensions) {
    gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
  }
  return gtk_filter;
}

namespace {

struct PendingChooser {
  OpenFilesDone done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // This takes back ownership of the PendingChooser allocated in open_files(), so it is freed on
  // every path out.
  std::unique_ptr<PendingChooser> pending(static_cast<PendingChooser*>(data));
  std::optional<std::vector<std::string>> chosen;
  // Any response other than accept, such as cancel or closing the dialog, leaves `chosen` empty,
  // which reports a cancel.
  if (response == GTK_RESPONSE_ACCEPT) {
    chosen.emplace();
    // The list and its strings are newly allocated, hence the g_slist_free_full below.
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = names; item != nullptr; item = item->next) {
      if (item->data != nullptr) chosen->emplace_back(static_cast<const char*>(item->data));
    }
    g_slist_free_full(names, g_free);
  }
  // Disconnecting before the unref stops the handler from running again with the freed
  // PendingChooser.
  g_signal_handlers_disconnect_by_data(dialog, data);
  // This drops the reference taken by gtk_file_chooser_native_new(), which kept the dialog alive
  // while it was showing.
  g_object_unref(dialog);
  pending->done(std::move(chosen));
}

}  // namespace

void open_files(const OpenFileOptions& options, GtkWindow* parent, OpenFilesDone done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(options.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Per the header, each new filter comes with a floating reference, which the chooser takes over
  // when the filter is added.
  for (const auto& filter : options.filters) gtk_file_chooser_add_filter(chooser, make_file_filter(filter));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  // The callback must outlive this call, which returns at once; on_response() frees it.
  auto* pending = new PendingChooser{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace shell::plugins
