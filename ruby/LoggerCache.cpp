#include "LoggerCache.h"

namespace OutqarvRuby {

namespace {

// A hidden instance variable (no "@": Ruby code cannot see or set it).
ID s_cacheId;

struct CacheRecord {
    VALUE owner;
    EndpointLog::SocketLogger* logger;
};

// Pins the owner: a copy that shares the record keeps the owner, and so its logger, alive, and
// the owner check compares addresses.
void MarkRecord(void* data) { rb_gc_mark(static_cast<CacheRecord*>(data)->owner); }

size_t RecordSize(const void*) { return sizeof(CacheRecord); }

const rb_data_type_t kRecordType = {
    "Devavaduderi::SocketLogger cache",
    {MarkRecord, RUBY_TYPED_DEFAULT_FREE, RecordSize, nullptr, {nullptr}},
    nullptr,
    nullptr,
    RUBY_TYPED_FREE_IMMEDIATELY,
};

}  // namespace

EndpointLog::SocketLogger* CachedLoggerOf(VALUE self) {
    if (RB_SPECIAL_CONST_P(self)) {
        return nullptr;
    }
    const VALUE record = rb_attr_get(self, s_cacheId);
    if (!rb_typeddata_is_kind_of(record, &kRecordType)) {
        return nullptr;
    }
    const auto* cached = static_cast<const CacheRecord*>(RTYPEDDATA_DATA(record));
    return cached->owner == self ? cached->logger : nullptr;
}

void CacheLogger(VALUE self, EndpointLog::SocketLogger* logger) {
    if (logger == nullptr || RB_OBJ_FROZEN(self)) {
        return;
    }
    CacheRecord* cached = nullptr;
    // Hidden (no class): not in ObjectSpace, reachable from self alone.
    const VALUE record = TypedData_Make_Struct(0, CacheRecord, &kRecordType, cached);
    cached->owner = self;
    cached->logger = logger;
    rb_ivar_set(self, s_cacheId, record);
}

void DefineLoggerCache() { s_cacheId = rb_intern("__outqarv_logger"); }

}  // namespace OutqarvRuby
