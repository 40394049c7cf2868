/*
 * Wraps the native EventFormatter in a Ruby object that Ruby code creates and configures.
 * Allocation makes an empty holder; native_initialize first checks its arguments with Ruby calls
 * that may raise, then a noexcept helper copies them into C++ options, builds the formatter and
 * turns an exception into a pending raise. Native callers get the finished formatter from
 * FormatterOf, which refuses a holder that has none. The order matters because a Ruby raise is a
 * jump that skips C++ destructors.
 */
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

// The holder was built with placement new in memory from Ruby's allocator, so its destructor runs
// by hand and the memory goes back through ruby_xfree; delete would use the wrong allocator.
void FreeHolder(void* data) {
    auto* holder = static_cast<FormatterHolder*>(data);
    holder->~FormatterHolder();
    ruby_xfree(holder);
}

size_t HolderSize(const void*) { return sizeof(FormatterHolder); }

// There is no mark function because the holder keeps no Ruby value: the option strings are copies.
// A VALUE added to FormatterHolder would need one.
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
    // The macro gives only zeroed bytes; this constructs the members in them. The formatter stays
    // null until native_initialize succeeds, and that null is what marks the object as
    // uninitialized.
    new (holder) FormatterHolder();
    return object;
}

// The type table's entries in the order of native_initialize's names (TYPE_KINDS in
// keyword_api.rb).
std::string EventFormatter::TypeTable::*const kTypeEntries[] = {
    &EventFormatter::TypeTable::string,   &EventFormatter::TypeTable::integer,
    &EventFormatter::TypeTable::floating, &EventFormatter::TypeTable::boolean,
    &EventFormatter::TypeTable::nil,      &EventFormatter::TypeTable::array,
    &EventFormatter::TypeTable::map,      &EventFormatter::TypeTable::ext,
};
constexpr long kTypeKinds = sizeof(kTypeEntries) / sizeof(kTypeEntries[0]);

// Copies by length, so embedded NUL bytes survive. The caller must have checked that value is a
// String.
std::string StringOf(VALUE value) {
    return std::string(RSTRING_PTR(value), static_cast<size_t>(RSTRING_LEN(value)));
}

OUTQARV_LEFT_BY_RAISE void CheckStringOrNil(VALUE value) {
    if (!NIL_P(value)) {
        Check_Type(value, T_STRING);
    }
}

// The options of checked arguments; raises nothing but NoMemoryError's C++ form.
EventFormatter::Options OptionsOf(VALUE source, VALUE sourceKey, VALUE timeKey, VALUE typeNames) {
    EventFormatter::Options options;
    if (!NIL_P(source)) {
        options.sourceMode = EventFormatter::SourceMode::Fixed;
        options.source = StringOf(source);
    } else if (!NIL_P(sourceKey)) {
        options.sourceMode = EventFormatter::SourceMode::RecordKey;
        options.source = StringOf(sourceKey);
    }
    if (!NIL_P(timeKey)) {
        options.timeKey = StringOf(timeKey);
    }
    for (long i = 0; i < kTypeKinds; ++i) {
        const VALUE name = RARRAY_AREF(typeNames, i);
        if (!NIL_P(name)) {
            // The index picks the member to set: a name at index 2 goes to options.types.floating.
            // A nil leaves that kind's default in place.
            options.types.*kTypeEntries[i] = StringOf(name);
        }
    }
    return options;
}

void MakeFormatter(FormatterHolder* holder, VALUE source, VALUE sourceKey, VALUE timeKey,
                   VALUE typeNames, PendingRaise& pending) noexcept {
    try {
        EventFormatter::Options options = OptionsOf(source, sourceKey, timeKey, typeNames);
        // If this throws, the holder is unchanged, so the object still counts as uninitialized and
        // initialize may be called again. The options are moved into the holder only after the
        // formatter was built from them.
        holder->formatter = std::make_unique<EventFormatter>(options);
        holder->options = std::move(options);
    } catch (...) {
        pending.error = ErrorOf(std::current_exception());
    }
}

// native_initialize(source, source_key, time_key, type_names): initialize's primitive, private;
// keyword_api.rb checks the keywords. source names a fixed source, source_key a record key whose
// value is the source (not both; neither: the chunk's tag); type_names holds a String or nil
// (the default) per kind, in kTypeEntries' order.
OUTQARV_LEFT_BY_RAISE VALUE NativeInitialize(VALUE self, VALUE source, VALUE sourceKey,
                                             VALUE timeKey, VALUE typeNames) {
    auto* holder = static_cast<FormatterHolder*>(rb_check_typeddata(self, &kFormatterType));
    // FormatterOf hands out raw pointers to the formatter, so replacing it in a second initialize
    // would leave them dangling.
    if (holder->formatter) {
        rb_raise(rb_eRuntimeError, "already initialized");
    }
    CheckStringOrNil(source);
    CheckStringOrNil(sourceKey);
    CheckStringOrNil(timeKey);
    if (!NIL_P(source) && !NIL_P(sourceKey)) {
        rb_raise(rb_eArgError, "give source: or source_key:, not both");
    }
    Check_Type(typeNames, T_ARRAY);
    // OptionsOf reads kTypeKinds elements with RARRAY_AREF, which checks no bounds, so a shorter
    // array has to be stopped here: 7 names raise, 8 pass.
    if (RARRAY_LEN(typeNames) != kTypeKinds) {
        rb_raise(rb_eArgError, "type_names: %ld names for %ld kinds", RARRAY_LEN(typeNames),
                 kTypeKinds);
    }
    for (long i = 0; i < kTypeKinds; ++i) {
        CheckStringOrNil(RARRAY_AREF(typeNames, i));
    }
    PendingRaise pending;
    MakeFormatter(holder, source, sourceKey, timeKey, typeNames, pending);
    RaiseIfPending(pending);
    return self;
}

std::string Cleaned(VALUE source) noexcept {
    try {
        return EventFormatter::CleanSource(
            std::string_view(RSTRING_PTR(source), static_cast<size_t>(RSTRING_LEN(source))));
    } catch (...) {
        // No exception may unwind into the interpreter, so a failure gives an empty name instead.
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
    s_formatterClass = rb_define_class_under(module, "EventFormatter", rb_cObject);
    // The collector does not scan C statics; without this registration it would not know that the
    // variable refers to the class.
    rb_gc_register_address(&s_formatterClass);
    rb_define_alloc_func(s_formatterClass, Allocate);
    rb_define_private_method(s_formatterClass, "native_initialize",
                             RUBY_METHOD_FUNC(NativeInitialize), 4);
    rb_define_singleton_method(s_formatterClass, "clean_source", RUBY_METHOD_FUNC(CleanSource), 1);
}

}  // namespace OutqarvRuby
