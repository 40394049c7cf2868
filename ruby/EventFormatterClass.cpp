#include "EventFormatterClass.h"

#include <ruby/encoding.h>

#include <memory>
#include <new>
#include <string>

#include "EventFormatter.h"
#include "RubyCall.h"

namespace OutqarvRuby {

namespace {

using EndpointLog::EventFormatter;

VALUE s_formatterClass = Qnil;

// The object's data: the formatter (made by initialize), the lock of its scratch buffers and the
// options it was made with.
struct FormatterHolder {
    std::unique_ptr<EventFormatter> formatter;
    std::mutex lock;
    EventFormatter::Options options;
};

void FreeHolder(void* data) {
    auto* holder = static_cast<FormatterHolder*>(data);
    holder->~FormatterHolder();
    ruby_xfree(holder);
}

size_t HolderSize(const void*) { return sizeof(FormatterHolder); }

const rb_data_type_t kFormatterType = {
    "Devavaduderi::EventFormatter",
    {nullptr, FreeHolder, HolderSize, nullptr, {nullptr}},
    nullptr,
    nullptr,
    RUBY_TYPED_FREE_IMMEDIATELY,
};

VALUE Allocate(VALUE klass) {
    FormatterHolder* holder = nullptr;
    const VALUE object = TypedData_Make_Struct(klass, FormatterHolder, &kFormatterType, holder);
    new (holder) FormatterHolder();
    return object;
}

// The keywords of initialize.
enum Keyword { kSource, kSourceKey, kTimeKey, kTypes, kKeywords };
const char* const kKeywordNames[kKeywords] = {"source", "source_key", "time_key", "types"};
ID s_keywords[kKeywords];

// The keys of `types:` and the table entry each sets.
struct TypeKey {
    const char* name;
    std::string EventFormatter::TypeTable::*entry;
};
const TypeKey kTypeKeys[] = {
    {"string", &EventFormatter::TypeTable::string},
    {"integer", &EventFormatter::TypeTable::integer},
    {"float", &EventFormatter::TypeTable::floating},
    {"boolean", &EventFormatter::TypeTable::boolean},
    {"nil", &EventFormatter::TypeTable::nil},
    {"array", &EventFormatter::TypeTable::array},
    {"map", &EventFormatter::TypeTable::map},
    {"ext", &EventFormatter::TypeTable::ext},
};

OUTQARV_LEFT_BY_RAISE void CheckString(VALUE value, const char* name) {
    if (!RB_TYPE_P(value, T_STRING)) {
        rb_raise(rb_eTypeError, "%s must be a String, got %" PRIsVALUE, name, rb_inspect(value));
    }
}

std::string StringOf(VALUE value) {
    return std::string(RSTRING_PTR(value), static_cast<size_t>(RSTRING_LEN(value)));
}

// The entry of kTypeKeys that key names, or null.
const TypeKey* TypeKeyOf(VALUE key) {
    const VALUE name = RB_SYMBOL_P(key) ? rb_sym2str(key) : key;
    if (!RB_TYPE_P(name, T_STRING)) {
        return nullptr;
    }
    for (const TypeKey& typeKey : kTypeKeys) {
        if (static_cast<size_t>(RSTRING_LEN(name)) ==
                std::char_traits<char>::length(typeKey.name) &&
            std::char_traits<char>::compare(RSTRING_PTR(name), typeKey.name,
                                            static_cast<size_t>(RSTRING_LEN(name))) == 0) {
            return &typeKey;
        }
    }
    return nullptr;
}

// Raises for a key that names no kind or a name that is not a String; no C++ object is alive.
OUTQARV_LEFT_BY_RAISE int CheckType(VALUE key, VALUE value, VALUE) {
    const TypeKey* typeKey = TypeKeyOf(key);
    if (typeKey == nullptr) {
        rb_raise(rb_eArgError,
                 "unknown type kind %" PRIsVALUE
                 " (known: string, integer, float, boolean, nil, array, map, ext)",
                 rb_inspect(key));
    }
    CheckString(value, typeKey->name);
    return ST_CONTINUE;
}

int PutType(VALUE key, VALUE value, VALUE arg) {
    auto* table = reinterpret_cast<EventFormatter::TypeTable*>(arg);
    table->*(TypeKeyOf(key)->entry) = StringOf(value);
    return ST_CONTINUE;
}

bool Given(const VALUE* values, Keyword keyword) {
    return values[keyword] != Qundef && !NIL_P(values[keyword]);
}

// Checks the keywords; raises before any C++ object exists.
OUTQARV_LEFT_BY_RAISE void CheckKeywords(VALUE keywords, VALUE* values) {
    if (!NIL_P(keywords)) {
        rb_get_kwargs(keywords, s_keywords, 0, kKeywords, values);
    }
    if (Given(values, kSource) && Given(values, kSourceKey)) {
        rb_raise(rb_eArgError, "give source: or source_key:, not both");
    }
    for (const Keyword keyword : {kSource, kSourceKey, kTimeKey}) {
        if (Given(values, keyword)) {
            CheckString(values[keyword], kKeywordNames[keyword]);
        }
    }
    if (Given(values, kTypes)) {
        Check_Type(values[kTypes], T_HASH);
        rb_hash_foreach(values[kTypes], CheckType, Qnil);
    }
}

// The options of checked keywords; raises nothing but NoMemoryError's C++ form.
EventFormatter::Options OptionsOf(const VALUE* values) {
    EventFormatter::Options options;
    if (Given(values, kSource)) {
        options.sourceMode = EventFormatter::SourceMode::Fixed;
        options.source = StringOf(values[kSource]);
    } else if (Given(values, kSourceKey)) {
        options.sourceMode = EventFormatter::SourceMode::RecordKey;
        options.source = StringOf(values[kSourceKey]);
    }
    if (Given(values, kTimeKey)) {
        options.timeKey = StringOf(values[kTimeKey]);
    }
    if (Given(values, kTypes)) {
        rb_hash_foreach(values[kTypes], PutType, reinterpret_cast<VALUE>(&options.types));
    }
    return options;
}

void MakeFormatter(FormatterHolder* holder, const VALUE* values, PendingRaise& pending) noexcept {
    try {
        EventFormatter::Options options = OptionsOf(values);
        holder->formatter = std::make_unique<EventFormatter>(options);
        holder->options = std::move(options);
    } catch (...) {
        pending.error = ErrorOf(std::current_exception());
    }
}

// initialize(source: nil, source_key: nil, time_key: nil, types: {}): source names a fixed
// source, source_key a record key whose value is the source; neither: the chunk's tag.
OUTQARV_LEFT_BY_RAISE VALUE Initialize(int argc, VALUE* argv, VALUE self) {
    const VALUE keywords = KeywordsOnly(argc, argv);
    auto* holder = static_cast<FormatterHolder*>(rb_check_typeddata(self, &kFormatterType));
    if (holder->formatter) {
        rb_raise(rb_eRuntimeError, "already initialized");
    }
    VALUE values[kKeywords] = {Qundef, Qundef, Qundef, Qundef};
    CheckKeywords(keywords, values);
    PendingRaise pending;
    MakeFormatter(holder, values, pending);
    RaiseIfPending(pending);
    return self;
}

std::string Cleaned(VALUE source) noexcept {
    try {
        return EventFormatter::CleanSource(
            std::string_view(RSTRING_PTR(source), static_cast<size_t>(RSTRING_LEN(source))));
    } catch (...) {
        return std::string();
    }
}

// EventFormatter.clean_source(name) -> name with every `"`, `\`, control byte and byte of invalid
// UTF-8 replaced by `_`
OUTQARV_LEFT_BY_RAISE VALUE CleanSource(VALUE, VALUE source) {
    Check_Type(source, T_STRING);
    VALUE cleaned = Qnil;
    {
        const std::string text = Cleaned(source);
        cleaned = rb_enc_str_new(text.data(), static_cast<long>(text.size()), rb_enc_get(source));
    }
    return cleaned;
}

}  // namespace

FormatterRef FormatterOf(VALUE object) {
    auto* holder = static_cast<FormatterHolder*>(rb_check_typeddata(object, &kFormatterType));
    if (!holder->formatter) {
        rb_raise(rb_eRuntimeError, "uninitialized EventFormatter");
    }
    return FormatterRef{holder->formatter.get(), &holder->lock, &holder->options};
}

void DefineEventFormatterClass(VALUE module) {
    for (int i = 0; i < kKeywords; ++i) {
        s_keywords[i] = rb_intern(kKeywordNames[i]);
    }
    s_formatterClass = rb_define_class_under(module, "EventFormatter", rb_cObject);
    rb_gc_register_address(&s_formatterClass);
    rb_define_alloc_func(s_formatterClass, Allocate);
    rb_define_method(s_formatterClass, "initialize", RUBY_METHOD_FUNC(Initialize), -1);
    rb_define_singleton_method(s_formatterClass, "clean_source", RUBY_METHOD_FUNC(CleanSource), 1);
}

}  // namespace OutqarvRuby
