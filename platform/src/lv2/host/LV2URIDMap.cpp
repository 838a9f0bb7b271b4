/*
 * Maps URIs to LV2 URIDs and back for the whole process. Ids are handed out as 1, 2, 3, ... in
 * first-mapped order and equal a URI's position in the deque plus one. The hash map's keys view
 * those deque strings. The C callbacks given to plugins cast their handle back to this object, and
 * one mutex guards both containers.
 */
#include "LV2URIDMap.h"

namespace {

LV2_URID mapCallback(LV2_URID_Map_Handle handle, const char* uri) {
    // A null URI maps to 0 without taking the lock.
    if (!uri) return 0;
    return static_cast<LV2URIDMap*>(handle)->map(uri);
}

const char* unmapCallback(LV2_URID_Unmap_Handle handle, LV2_URID urid) {
    return static_cast<LV2URIDMap*>(handle)->unmap(urid);
}

} // namespace

LV2URIDMap& LV2URIDMap::shared() {
    static LV2URIDMap* map = new LV2URIDMap();  // used by instances until the process ends
    return *map;
}

LV2URIDMap::LV2URIDMap() : mapFeature_{this, mapCallback}, unmapFeature_{this, unmapCallback} {}

LV2_URID LV2URIDMap::map(std::string_view uri) {
    std::lock_guard lock(mutex_);
    if (auto found = ids_.find(uri); found != ids_.end()) return found->second;
    const std::string& stored = uris_.emplace_back(uri);
    // The id is the size after the push, so the first URI gets 1 and 0 is never handed out.
    const auto id = LV2_URID(uris_.size());
    ids_.emplace(stored, id);
    return id;
}

const char* LV2URIDMap::unmap(LV2_URID urid) const {
    std::lock_guard lock(mutex_);
    if (urid == 0 || urid > uris_.size()) return nullptr;
    return uris_[urid - 1].c_str();
}
