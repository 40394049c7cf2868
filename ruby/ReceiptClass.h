// Devavaduderi::Receipt: what became of the records of one send_batch, read from any thread.
#pragma once

#include <ruby.h>

#include <memory>

namespace EndpointLog {
class Receipt;
}

namespace OutqarvRuby {

/// Defines Devavaduderi::Receipt under module. Call once, from the extension's Init.
void DefineReceiptClass(VALUE module);

/// A new, empty receipt object: allocated before the send, so that nothing can raise between
/// the send and handing the receipt over. May raise NoMemoryError.
VALUE NewReceiptObject();

/// The receipt an object made by NewReceiptObject holds (empty until set). Thread: holding the
/// interpreter lock.
std::shared_ptr<EndpointLog::Receipt>& ReceiptSlotOf(VALUE object);

}  // namespace OutqarvRuby
