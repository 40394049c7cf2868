/*
 * Shows a batch's native receipt to Ruby as a read-only object with counters, refusals, tags and a
 * wait. Native code makes the object empty with NewReceiptObject and fills it through
 * ReceiptSlotOf; after that the Ruby methods go through ReceiptOf, which raises while the slot is
 * empty. The receipt is shared, so the object holds one reference and its methods ask the receipt
 * anew at each call. Code that may raise keeps no C++ object with a destructor on its frame, which
 * is why the error text and the wait go through noexcept helpers.
 */
#include "ReceiptClass.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Receipt.h"
#include "RubyCall.h"

namespace OutqarvRuby {

namespace {

VALUE s_receiptClass = Qnil;
ID s_timeoutKeyword;

// The object's data: one reference to the batch's shared receipt.
struct ReceiptHolder {
    std::shared_ptr<EndpointLog::Receipt> receipt;
};

void FreeHolder(void* data) {
    auto* holder = static_cast<ReceiptHolder*>(data);
    holder->~ReceiptHolder();
    ruby_xfree(holder);
}

// Adds the receipt itself, which lies outside the holder. What the receipt allocates in turn, such
// as the refusals, is not counted.
size_t HolderSize(const void*) { return sizeof(ReceiptHolder) + sizeof(EndpointLog::Receipt); }

const rb_data_type_t kReceiptType = {
    "Devavaduderi::Receipt",
    {nullptr, FreeHolder, HolderSize, nullptr, {nullptr}},
    nullptr,
    nullptr,
    RUBY_TYPED_FREE_IMMEDIATELY,
};

// Raises TypeError for an object of another type and RuntimeError for one not filled yet, both by
// a jump. The reference is borrowed from the holder: it stays good while self is alive and its
// slot is not reassigned.
const EndpointLog::Receipt& ReceiptOf(VALUE self) {
    auto* holder = static_cast<ReceiptHolder*>(rb_check_typeddata(self, &kReceiptType));
    if (!holder->receipt) {
        rb_raise(rb_eRuntimeError, "empty receipt");
    }
    return *holder->receipt;
}

// These readers cache nothing, so a caller that compares two counters compares two separate reads,
// not one snapshot.
VALUE Size(VALUE self) { return ULL2NUM(ReceiptOf(self).Size()); }
VALUE Unsent(VALUE self) { return ULL2NUM(ReceiptOf(self).Unsent()); }
VALUE Acked(VALUE self) { return ULL2NUM(ReceiptOf(self).Acked()); }
VALUE Dropped(VALUE self) { return ULL2NUM(ReceiptOf(self).Dropped()); }
VALUE Pending(VALUE self) { return ULL2NUM(ReceiptOf(self).Pending()); }
VALUE Settled(VALUE self) { return ReceiptOf(self).Settled() ? Qtrue : Qfalse; }
VALUE Delivered(VALUE self) { return ReceiptOf(self).Delivered() ? Qtrue : Qfalse; }

// Copies the receipt's cause into buffer (kCauseBytes); returns its length, 0 for none. No C++
// string outlives it, so the String made afterwards may raise.
constexpr size_t kCauseBytes = 512;
// Cuts the text at kCauseBytes and writes no terminator, so the returned length is the only end
// mark: a cause of 600 bytes gives 512. An exception while fetching it reads as no cause.
size_t CauseOf(const EndpointLog::Receipt& receipt, char* buffer) noexcept {
    try {
        const std::string cause = receipt.Error();
        const size_t length = std::min(cause.size(), kCauseBytes);
        std::memcpy(buffer, cause.data(), length);
        return length;
    } catch (...) {
        return 0;
    }
}

// error -> nil, or a frozen String naming why records were not written, refused or given up
VALUE Error(VALUE self) {
    char cause[kCauseBytes];
    const size_t length = CauseOf(ReceiptOf(self), cause);
    return length == 0 ? Qnil : rb_obj_freeze(rb_str_new(cause, length));
}

// For a receipt of send_events; 0 and [] for others.
VALUE Refused(VALUE self) { return ULL2NUM(ReceiptOf(self).Refusals().size()); }
VALUE Repaired(VALUE self) { return ULL2NUM(ReceiptOf(self).Repaired()); }

// [[entry_index, reason], ...] in chunk order, all frozen; the reasons are interned.
VALUE Refusals(VALUE self) {
    // Borrowed, not copied: the allocations below may raise, and a local vector would then never
    // be destroyed.
    const std::vector<EndpointLog::EntryRefusal>& refusals = ReceiptOf(self).Refusals();
    const VALUE list = rb_ary_new_capa(static_cast<long>(refusals.size()));
    for (const EndpointLog::EntryRefusal& refusal : refusals) {
        const VALUE pair =
            rb_assoc_new(ULL2NUM(refusal.entry), rb_interned_str_cstr(refusal.reason));
        rb_ary_push(list, rb_obj_freeze(pair));
    }
    // Frozen last, since rb_ary_push raises on a frozen array.
    return rb_obj_freeze(list);
}

// [[byte_offset, bytesize], ...] of the refused entries, in the order of refusals, all frozen.
VALUE RefusedRanges(VALUE self) {
    const std::vector<EndpointLog::EntryRefusal>& refusals = ReceiptOf(self).Refusals();
    const VALUE list = rb_ary_new_capa(static_cast<long>(refusals.size()));
    for (const EndpointLog::EntryRefusal& refusal : refusals) {
        // An entry of 12 bytes at offset 40 becomes [40, 12], which covers bytes 40 to 51.
        rb_ary_push(list,
                    rb_obj_freeze(rb_assoc_new(ULL2NUM(refusal.offset), ULL2NUM(refusal.size))));
    }
    return rb_obj_freeze(list);
}

VALUE FirstTag(VALUE self) {
    const EndpointLog::Receipt& receipt = ReceiptOf(self);
    return receipt.Size() == 0 ? Qnil : ULL2NUM(receipt.FirstTag());
}

VALUE LastTag(VALUE self) {
    const EndpointLog::Receipt& receipt = ReceiptOf(self);
    // Tags of a batch run consecutively from the first: 3 records from tag 101 end at 103. For an
    // empty batch the sum would name a tag before the first, hence the nil.
    return receipt.Size() == 0 ? Qnil : ULL2NUM(receipt.FirstTag() + receipt.Size() - 1);
}

// The wait without raising; leaves what to raise in pending.
bool WaitNoRaise(std::shared_ptr<EndpointLog::Receipt> receipt, Clock::time_point deadline,
                 PendingRaise& pending) noexcept {
    // Stays false when the wait ends before its result is stored. The receipt parameter is a copy,
    // so the receipt outlives the wait even if the Ruby object's reference goes away while the
    // lock is released.
    bool settled = false;
    RunWithoutLock(
        deadline,
        [&receipt, &settled](EndpointLog::CancellableWait& wait) { settled = receipt->Wait(wait); },
        pending);
    return settled;
}

// wait(timeout: nil) -> settled?
OUTQARV_LEFT_BY_RAISE VALUE Wait(int argc, VALUE* argv, VALUE self) {
    const VALUE options = KeywordsOnly(argc, argv);
    // Qundef marks a keyword that was not given, which keeps it distinct from an explicit nil. An
    // unknown keyword raises ArgumentError in rb_get_kwargs.
    VALUE timeout = Qundef;
    if (!NIL_P(options)) {
        rb_get_kwargs(options, &s_timeoutKeyword, 0, 1, &timeout);
    }
    const Clock::time_point deadline = DeadlineOf(timeout, 0, "timeout");
    ReceiptOf(self);  // raises for an empty one
    auto* holder = static_cast<ReceiptHolder*>(rb_check_typeddata(self, &kReceiptType));
    PendingRaise pending;
    // The shared_ptr copy lives only for this call and is destroyed before RaiseIfPending may
    // jump, so no reference to the receipt leaks.
    const bool settled = WaitNoRaise(holder->receipt, deadline, pending);
    RaiseIfPending(pending);
    return settled ? Qtrue : Qfalse;
}

// Goes through ReceiptOf like the other readers, so inspecting an object that was not filled yet
// raises too.
VALUE Inspect(VALUE self) {
    const EndpointLog::Receipt& receipt = ReceiptOf(self);
    return rb_sprintf(
        "#<Devavaduderi::Receipt size=%llu unsent=%llu acked=%llu dropped=%llu "
        "pending=%llu>",
        static_cast<unsigned long long>(receipt.Size()),
        static_cast<unsigned long long>(receipt.Unsent()),
        static_cast<unsigned long long>(receipt.Acked()),
        static_cast<unsigned long long>(receipt.Dropped()),
        static_cast<unsigned long long>(receipt.Pending()));
}

}  // namespace

// Allocation may raise, so it is kept apart from storing the receipt: a caller can make the object
// before it owns anything a jump would leak, then assign to its slot.
VALUE NewReceiptObject() {
    ReceiptHolder* holder = nullptr;
    VALUE object = TypedData_Make_Struct(s_receiptClass, ReceiptHolder, &kReceiptType, holder);
    new (holder) ReceiptHolder();
    return object;
}

// Gives a writable reference into the holder and, unlike ReceiptOf, accepts an empty slot, because
// this is how the slot gets filled. The object must stay reachable while the reference is used.
std::shared_ptr<EndpointLog::Receipt>& ReceiptSlotOf(VALUE object) {
    return static_cast<ReceiptHolder*>(rb_check_typeddata(object, &kReceiptType))->receipt;
}

void DefineReceiptClass(VALUE module) {
    s_timeoutKeyword = rb_intern("timeout");
    s_receiptClass = rb_define_class_under(module, "Receipt", rb_cObject);
    rb_gc_register_address(&s_receiptClass);
    // Receipt.new and allocate raise in Ruby, so Ruby code cannot make an empty receipt;
    // NewReceiptObject does not need the allocator.
    rb_undef_alloc_func(s_receiptClass);
    rb_define_method(s_receiptClass, "size", RUBY_METHOD_FUNC(Size), 0);
    rb_define_method(s_receiptClass, "unsent", RUBY_METHOD_FUNC(Unsent), 0);
    rb_define_method(s_receiptClass, "acked", RUBY_METHOD_FUNC(Acked), 0);
    rb_define_method(s_receiptClass, "dropped", RUBY_METHOD_FUNC(Dropped), 0);
    rb_define_method(s_receiptClass, "pending", RUBY_METHOD_FUNC(Pending), 0);
    rb_define_method(s_receiptClass, "settled?", RUBY_METHOD_FUNC(Settled), 0);
    rb_define_method(s_receiptClass, "delivered?", RUBY_METHOD_FUNC(Delivered), 0);
    rb_define_method(s_receiptClass, "refused", RUBY_METHOD_FUNC(Refused), 0);
    rb_define_method(s_receiptClass, "refusals", RUBY_METHOD_FUNC(Refusals), 0);
    rb_define_method(s_receiptClass, "refused_ranges", RUBY_METHOD_FUNC(RefusedRanges), 0);
    rb_define_method(s_receiptClass, "repaired", RUBY_METHOD_FUNC(Repaired), 0);
    rb_define_method(s_receiptClass, "first_tag", RUBY_METHOD_FUNC(FirstTag), 0);
    rb_define_method(s_receiptClass, "last_tag", RUBY_METHOD_FUNC(LastTag), 0);
    // An arity of -1 passes argc and argv, which Wait needs to pick out its optional keyword.
    rb_define_method(s_receiptClass, "wait", RUBY_METHOD_FUNC(Wait), -1);
    rb_define_method(s_receiptClass, "error", RUBY_METHOD_FUNC(Error), 0);
    rb_define_method(s_receiptClass, "inspect", RUBY_METHOD_FUNC(Inspect), 0);
}

}  // namespace OutqarvRuby
