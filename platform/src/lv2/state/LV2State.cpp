/*
 * Moves a plugin instance's own state in and out through the LV2 state interface. lv2SaveState
 * hands the plugin the store callback with a SaveContext. store copies each value into the
 * snapshot and rewrites atom:URID values as URI text; for atom:Path values it reads the named file
 * from the state directory into the snapshot. lv2RestoreState checks the snapshot, writes its
 * files into the directory and maps the URID texts back to numbers of this process. It then hands
 * the plugin retrieve with a RestoreContext, and after a successful restore removes files left by
 * earlier states.
 */
#include "LV2State.h"
#include "lv2/host/LV2URIDMap.h"

#include <Platform/Foundation.h>

#include <lv2/atom/atom.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

namespace {

// filesTaken makes each file be read once, however many path values name it.
struct SaveContext {
    LV2StateDirectory* directory;
    const std::string* pluginName;
    LV2StateSnapshot* snapshot;
    std::set<std::string> filesTaken;
};

// False only when the file cannot be opened or a read error occurs; an empty file gives empty
// contents and true.
bool readFile(const std::string& path, std::vector<uint8_t>* contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    contents->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The text up to the first zero, or the whole value when it has none; for example bytes 'a', 'b',
// 0 give "ab".
std::string_view textOf(const std::vector<uint8_t>& value) {
    std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
    if (const size_t end = text.find('\0'); end != std::string_view::npos) text = text.substr(0, end);
    return text;
}

std::vector<uint8_t> withTerminator(std::string_view text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// A file of the state directory that a path value names goes along with the state.
void takeFile(SaveContext& context, std::string_view abstract) {
    // Absolute paths and names that could leave the directory are not carried. A file that cannot
    // be read is left out without failing the save, though its name stays in filesTaken.
    if (abstract.empty() || abstract.front() == '/' || !isContainedRelativePath(abstract)) return;
    const std::string name(abstract);
    if (!context.filesTaken.insert(name).second) return;
    LV2StateFile file{name, {}};
    if (readFile(context.directory->absolutePath(name), &file.contents))
        context.snapshot->files.push_back(std::move(file));
}

LV2_State_Status store(LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t type,
                       uint32_t flags) {
    auto& context = *static_cast<SaveContext*>(handle);
    LV2URIDMap& map = LV2URIDMap::shared();
    const char* keyURI = map.unmap(key);
    const char* typeURI = map.unmap(type);
    // A key or type without a URI, or a null pointer with a nonzero size, fails the whole save.
    if (!keyURI || !typeURI || (size > 0 && !value)) return LV2_STATE_ERR_UNKNOWN;
    if (!(flags & LV2_STATE_IS_POD)) {
        NSLog("[LV2] %s: state value %s is not plain data; it is not saved", context.pluginName->c_str(), keyURI);
        return LV2_STATE_ERR_BAD_FLAGS;
    }
    LV2StateProperty property{keyURI, typeURI, flags, {}};
    const auto* bytes = static_cast<const uint8_t*>(value);
    property.value.assign(bytes, bytes + size);
    // URID numbers belong to this process, so the value is stored as the URI's text with a zero;
    // an unknown URID becomes the empty text. lv2RestoreState maps it back to a number.
    if (property.type == LV2_ATOM__URID && size == sizeof(LV2_URID)) {
        LV2_URID urid;
        std::memcpy(&urid, value, sizeof urid);
        const char* uri = map.unmap(urid);
        property.value = withTerminator(uri ? uri : "");
    } else if (property.type == LV2_ATOM__Path) {
        takeFile(context, textOf(property.value));
    }
    // Storing a key twice replaces the earlier value, so each key appears once in the snapshot.
    for (LV2StateProperty& existing : context.snapshot->properties) {
        if (existing.key == property.key) {
            existing = std::move(property);
            return LV2_STATE_SUCCESS;
        }
    }
    context.snapshot->properties.push_back(std::move(property));
    return LV2_STATE_SUCCESS;
}

struct RestoreContext {
    const LV2StateSnapshot* snapshot;
    std::vector<LV2_URID> urids;  // values of atom:URID properties, by property
};

const void* retrieve(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) {
    auto& context = *static_cast<RestoreContext*>(handle);
    LV2URIDMap& map = LV2URIDMap::shared();
    const char* keyURI = map.unmap(key);
    if (!keyURI) return nullptr;
    const auto& properties = context.snapshot->properties;
    for (size_t i = 0; i < properties.size(); ++i) {
        const LV2StateProperty& property = properties[i];
        if (property.key != keyURI) continue;
        // The type URI is mapped to a number of this process, whatever process saved it.
        if (type) *type = map.map(property.type);
        if (flags) *flags = property.flags;
        // For atom:URID the plugin gets the number mapped at restore for the same index, not the
        // stored text. The pointer stays valid while the context lives, that is, for the restore
        // call.
        if (property.type == LV2_ATOM__URID) {
            if (size) *size = sizeof(LV2_URID);
            return &context.urids[i];
        }
        if (size) *size = property.value.size();
        return property.value.data();
    }
    return nullptr;
}

// Turns a status into the end of a sentence for the error messages of save and restore.
std::string statusText(LV2_State_Status status) {
    switch (status) {
    case LV2_STATE_ERR_BAD_TYPE: return "a value of a type it does not take";
    case LV2_STATE_ERR_BAD_FLAGS: return "a value with flags it does not take";
    case LV2_STATE_ERR_NO_FEATURE: return "a missing feature";
    case LV2_STATE_ERR_NO_PROPERTY: return "a missing property";
    case LV2_STATE_ERR_NO_SPACE: return "lack of space";
    default: return "an unknown error (" + std::to_string(int(status)) + ")";
    }
}

} // namespace

bool lv2SaveState(const LV2_State_Interface& interface, LV2_Handle handle, LV2StateDirectory& directory,
                  const LV2_Feature* const* features, const std::string& pluginName, LV2StateSnapshot* out,
                  std::string* error) {
    LV2StateSnapshot snapshot;
    SaveContext context{&directory, &pluginName, &snapshot, {}};
    // A plugin without save gives an empty snapshot and success.
    if (!interface.save) {
        *out = std::move(snapshot);
        return true;
    }
    const LV2_State_Status status =
        interface.save(handle, store, &context, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features);
    if (status != LV2_STATE_SUCCESS) {
        if (error) *error = "The LV2 plugin could not save its state: " + statusText(status);
        return false;
    }
    *out = std::move(snapshot);
    return true;
}

bool lv2CheckStateSnapshot(const LV2StateSnapshot& snapshot, std::string* error) {
    auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    // Views into the snapshot's names; the set both finds duplicates and sorts the names for the
    // directory check below.
    std::set<std::string_view> names;
    for (const LV2StateFile& file : snapshot.files) {
        if (!isContainedRelativePath(file.name)) return fail("State file name \"" + file.name + "\" is not allowed");
        if (!names.insert(file.name).second) return fail("State file \"" + file.name + "\" is given twice");
    }
    // "a" and "a/b" cannot both be files. In name order, every name inside
    // "a/" follows "a" before any name that does not start with "a".
    for (auto it = names.begin(); it != names.end(); ++it) {
        const auto next = std::next(it);
        const std::string prefix = std::string(*it) + "/";
        // For "a", "a.txt", "a/b": '.' sorts before '/', so the scan passes over "a.txt" and goes
        // on; "a/b" starts with "a/" and fails.
        for (auto inside = next; inside != names.end() && inside->starts_with(*it); ++inside)
            if (inside->starts_with(prefix))
                return fail("State file \"" + std::string(*it) + "\" is also the directory of \"" +
                            std::string(*inside) + "\"");
    }
    for (const LV2StateProperty& property : snapshot.properties) {
        if (property.key.empty() || property.type.empty()) return fail("State property without key or type");
        if (property.type != LV2_ATOM__Path) continue;
        const std::string_view path = textOf(property.value);
        // Empty and absolute paths pass; only relative ones must stay inside the directory.
        if (!path.empty() && path.front() != '/' && !isContainedRelativePath(path))
            return fail("State path \"" + std::string(path) + "\" leaves the state directory");
    }
    return true;
}

bool lv2RestoreState(const LV2_State_Interface& interface, LV2_Handle handle, LV2StateDirectory& directory,
                     const LV2_Feature* const* features, const LV2StateSnapshot& snapshot, std::string* error) {
    if (!lv2CheckStateSnapshot(snapshot, error)) return false;
    // What the directory held for the state this one replaces.
    const std::vector<std::string> earlier = directory.fileNames();
    std::vector<LV2StateDirectory::File> files;
    files.reserve(snapshot.files.size());
    for (const LV2StateFile& file : snapshot.files) files.push_back({file.name, file.contents});
    // Files are in place before restore, so the plugin finds them when it maps the relative paths
    // its state names.
    if (!directory.writeFiles(files, error)) return false;
    // Once the plugin has taken the state, only the files it refers to stay;
    // files the plugin makes while it restores are its own and stay too.
    const auto dropEarlierFiles = [&] {
        std::set<std::string_view> current;
        // A name the snapshot carries stays even when the earlier state held it too, since
        // writeFiles has just replaced it.
        for (const LV2StateFile& file : snapshot.files) current.insert(file.name);
        std::vector<std::string> stale;
        for (const std::string& name : earlier)
            if (!current.contains(name)) stale.push_back(name);
        directory.removeFiles(stale);
    };
    // Without restore the plugin takes no properties, but the directory still ends up holding this
    // state's files.
    if (!interface.restore) {
        dropEarlierFiles();
        return true;
    }
    RestoreContext context{&snapshot, {}};
    // One slot per property, found by the property's index in retrieve; slots of other types stay
    // 0.
    context.urids.resize(snapshot.properties.size(), 0);
    for (size_t i = 0; i < snapshot.properties.size(); ++i)
        if (snapshot.properties[i].type == LV2_ATOM__URID)
            context.urids[i] = LV2URIDMap::shared().map(textOf(snapshot.properties[i].value));
    const LV2_State_Status status = interface.restore(handle, retrieve, &context, 0, features);
    // On refusal the snapshot's files stay written and the earlier files are not removed.
    if (status != LV2_STATE_SUCCESS) {
        if (error) *error = "The LV2 plugin rejected the state: " + statusText(status);
        return false;
    }
    dropEarlierFiles();
    return true;
}
