/*
 * Implements run-time class names, the ownership bookkeeping of collections and components, string
 * lists and memory streams. A collection item and its collection keep each other in step: the
 * item's constructor and destructor go through SetCollection, which calls the collection's private
 * InsertItem and RemoveItem, so creating an item adds it and deleting it takes it out. Components
 * register with their owner when constructed, and an owner frees its components last first. Free
 * notifications are recorded on both sides, so whichever of two components goes first tells the
 * other. String lists and memory streams are standalone containers over a vector of lines or
 * bytes.
 */
#include "Classes.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <utility>

TObject::~TObject() = default;

std::string TObject::ClassName() const {
  // typeid on the dereferenced object gives the most derived class, because TObject is
  // polymorphic; the name comes back in the compiler's mangled form.
  const char* mangled = typeid(*this).name();
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, so the unique_ptr frees it with std::free; status 0
  // means success.
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  // If demangling fails, the raw mangled name is used rather than raising.
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Without namespaces, as the class library names its classes.
  if (const auto colons = name.rfind("::"); colons != std::string::npos)
    name.erase(0, colons + 2);
  // Example: "app::model::TDependency" comes back as "TDependency".
  return name;
}

void TPersistent::Assign(const TPersistent& Source) {
  // The base class knows no source class, so it always raises; TCollection::Assign calls this for
  // any source that is not a collection.
  throw EConvertError(Format("Cannot assign a %s to a %s", Source.ClassName(), ClassName()));
}

TCollectionItem::TCollectionItem(TCollection* Collection) {
  // FCollection starts as nullptr, so a non-null Collection goes through InsertItem, which appends
  // the item and gives it the next ID; nullptr leaves the item in no collection.
  SetCollection(Collection);
}

TCollectionItem::~TCollectionItem() {
  // Taking the item out here is what lets TCollection::Clear and Delete work by plain delete:
  // FItems shrinks as each item dies.
  SetCollection(nullptr);
}

void TCollectionItem::SetCollection(TCollection* Collection) {
  // The same collection, nullptr to nullptr included, does nothing, so the item keeps its place
  // and ID.
  if (Collection == FCollection)
    return;
  if (FCollection != nullptr)
    FCollection->RemoveItem(this);
  // Moving to another collection appends the item at its end and takes a new ID from that
  // collection's counter.
  if (Collection != nullptr)
    Collection->InsertItem(this);
}

int TCollectionItem::Index() const {
  if (FCollection == nullptr)
    return -1;
  const auto& items = FCollection->FItems;
  // This is a linear search of the owning collection's vector. InsertItem and RemoveItem keep
  // every item of FItems pointing back to its collection, so the item is found and the result is
  // in 0..Count-1.
  return static_cast<int>(std::find(items.begin(), items.end(), this) - items.begin());
}

TPersistent* TCollectionItem::GetOwner() const {
  // The collection is the owner, so the name path runs through it.
  return FCollection;
}

std::string TCollectionItem::GetNamePath() const {
  if (FCollection == nullptr)
    return ClassName();
  // Example: an item at position 2 of a collection whose path is "Form1.Items" gives
  // "Form1.Items[2]".
  return Format("%s[%d]", FCollection->GetNamePath(), Index());
}

// The factory decides the item class. Add relies on it constructing the item with the collection
// passed in, as ItemClassOf does.
TCollection::TCollection(TCollectionItemClass ItemClass) : FItemClass(std::move(ItemClass)) {}

TCollection::~TCollection() {
  Clear();
}

TCollectionItem* TCollection::Items(int Index) const {
  if (Index < 0 || Index >= Count())
    throw Exception(Format("List index out of bounds (%d)", Index));
  return FItems[static_cast<std::size_t>(Index)];
}

TCollectionItem* TCollection::Add() {
  // The new item's constructor has already appended it through InsertItem, so the returned item is
  // the last one.
  return FItemClass(this);
}

TCollectionItem* TCollection::Insert(int Index) {
  // Index may equal Count, which appends.
  if (Index < 0 || Index > Count())
    throw Exception(Format("List index out of bounds (%d)", Index));
  TCollectionItem* item = Add();
  // Add appended the item, so it is the back element; it is lifted off and reinserted at Index.
  // Example: [a,b,c] with Insert(1) becomes [a,b,c,d], then [a,b,c], then [a,d,b,c]. d keeps the
  // newest ID even though it is not last.
  FItems.pop_back();
  FItems.insert(FItems.begin() + Index, item);
  return item;
}

void TCollection::Delete(int Index) {
  // Items raises on a bad index before anything is freed; the item's destructor takes it out of
  // FItems.
  delete Items(Index);
}

void TCollection::Clear() {
  // Each delete shrinks FItems through the item's destructor, so this loop ends; items go last
  // first.
  while (!FItems.empty())
    delete FItems.back();
}

void TCollection::Assign(const TPersistent& Source) {
  // Only another collection or a subclass of one can be copied; anything else gets the base
  // EConvertError.
  const auto* source = dynamic_cast<const TCollection*>(&Source);
  if (source == nullptr) {
    TPersistent::Assign(Source);
    return;
  }
  // Assigning to itself has to stop here, or Clear would empty the very items about to be copied.
  if (source == this)
    return;
  Clear();
  // New items come from this collection's own item class, in the source's order. Each one copies
  // its source item through Assign, so an item class that does not override Assign raises
  // EConvertError on the first item.
  for (const TCollectionItem* item : source->FItems)
    Add()->Assign(*item);
}

std::string TCollection::GetNamePath() const {
  // TCollection does not override GetOwner, so the TPersistent one answers nullptr unless a
  // subclass supplies an owner. Without an owner or a property name, the class name is returned.
  const TPersistent* owner = GetOwner();
  if (owner == nullptr || FPropName.empty())
    return ClassName();
  const std::string ownerPath = owner->GetNamePath();
  // Example: owner path "Form1" and property "Items" give "Form1.Items"; an empty owner path gives
  // just "Items".
  return ownerPath.empty() ? FPropName : ownerPath + "." + FPropName;
}

void TCollection::InsertItem(TCollectionItem* item) {
  // Reached only through TCollectionItem::SetCollection; it keeps the vector and the item's back
  // pointer in step.
  FItems.push_back(item);
  item->FCollection = this;
  // FNextID only grows, so IDs are never reused within a collection, even after items are freed.
  item->FID = FNextID++;
}

void TCollection::RemoveItem(TCollectionItem* item) {
  // Removes every occurrence of the pointer and clears the back pointer; the item itself is not
  // freed.
  std::erase(FItems, item);
  item->FCollection = nullptr;
}

TComponent::TComponent(TComponent* AOwner) {
  // The owner appends this component to its list and sets FOwner, so the owner will free it.
  if (AOwner != nullptr)
    AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  // The component and its owned tree are marked first, so anything notified below can see
  // IsDestroying.
  Destroying();
  // A copy is iterated because RemoveFreeNotification erases from FFreeNotifies during the loop.
  // The link is dropped both ways before Notification runs. The derived destructors of this object
  // have already finished by now, so a receiver can only compare the pointer.
  for (TComponent* other : std::vector<TComponent*>(FFreeNotifies)) {
    other->RemoveFreeNotification(this);
    other->Notification(this, true);
  }
  FFreeNotifies.clear();
  // Owned components are freed before this one leaves its own owner.
  DestroyComponents();
  // When the owner frees this component through DestroyComponents, FOwner is already nullptr and
  // this step is skipped.
  if (FOwner != nullptr)
    FOwner->RemoveComponent(this);
}

void TComponent::SetName(std::string name) {
  // Names are not checked for uniqueness; FindComponent returns the first match.
  FName = std::move(name);
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount())
    throw Exception(Format("List index out of bounds (%d)", index));
  return FComponents[static_cast<std::size_t>(index)];
}

TComponent* TComponent::FindComponent(std::string_view name) const {
  // An empty name never matches, so unnamed components cannot be found. Only directly owned
  // components are searched, in creation order.
  if (name.empty())
    return nullptr;
  for (TComponent* component : FComponents)
    if (SameText(component->Name(), name))
      return component;
  return nullptr;
}

void TComponent::Destroying() {
  // The flag stops repeated marking, and a subtree that is already marked is not walked again.
  if (FDestroying)
    return;
  FDestroying = true;
  for (TComponent* component : FComponents)
    component->Destroying();
}

void TComponent::DestroyComponents() {
  while (!FComponents.empty()) {
    TComponent* last = FComponents.back();
    // Detaching before delete sets the child's FOwner to nullptr, so its destructor leaves this
    // list alone.
    RemoveComponent(last);
    delete last;
  }
}

void TComponent::Notification(TComponent*, bool) {}

void TComponent::FreeNotification(TComponent* AComponent) {
  // A null or self link is ignored.
  if (AComponent == nullptr || AComponent == this)
    return;
  // The link is recorded on both sides without duplicates, so whichever of the two is freed first
  // tells the other.
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(AComponent);
  if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
      AComponent->FFreeNotifies.end())
    AComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  std::erase(FFreeNotifies, AComponent);
  std::erase(AComponent->FFreeNotifies, this);
}

void TComponent::InsertComponent(TComponent* component) {
  FComponents.push_back(component);
  component->FOwner = this;
}

void TComponent::RemoveComponent(TComponent* component) {
  std::erase(FComponents, component);
  component->FOwner = nullptr;
}

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count())
    throw Exception(Format("List index out of bounds (%d)", index));
}

const std::string& TStringList::operator[](int index) const {
  CheckIndex(index);
  return FLines[static_cast<std::size_t>(index)];
}

void TStringList::SetStrings(int index, std::string line) {
  CheckIndex(index);
  FLines[static_cast<std::size_t>(index)] = std::move(line);
}

int TStringList::Add(std::string line) {
  FLines.push_back(std::move(line));
  // Returns the index of the new last line.
  return Count() - 1;
}

void TStringList::Insert(int index, std::string line) {
  // Index may equal Count, which appends.
  if (index < 0 || index > Count())
    throw Exception(Format("List index out of bounds (%d)", index));
  FLines.insert(FLines.begin() + index, std::move(line));
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  FLines.erase(FLines.begin() + index);
}

int TStringList::IndexOf(std::string_view line) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(FLines[static_cast<std::size_t>(i)], line))
      return i;
  return -1;
}

std::string TStringList::Names(int index) const {
  const std::string& line = (*this)[index];
  // Example: for "a=b=c", Names gives "a" and ValueFromIndex gives "b=c"; a line without "=" gives
  // empty strings for both.
  const auto equals = line.find('=');
  return equals == std::string::npos ? std::string() : line.substr(0, equals);
}

std::string TStringList::ValueFromIndex(int index) const {
  const std::string& line = (*this)[index];
  const auto equals = line.find('=');
  return equals == std::string::npos ? std::string() : line.substr(equals + 1);
}

int TStringList::IndexOfName(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& line = FLines[static_cast<std::size_t>(i)];
    const auto equals = line.find('=');
    // Lines without "=" are skipped; a line starting with "=" matches the empty name.
    if (equals != std::string::npos && SameText(std::string_view(line).substr(0, equals), name))
      return i;
  }
  return -1;
}

std::string TStringList::Values(std::string_view name) const {
  const int index = IndexOfName(name);
  // An absent name and a line "name=" both give an empty string.
  return index < 0 ? std::string() : ValueFromIndex(index);
}

void TStringList::SetValues(std::string_view name, std::string_view value) {
  const int index = IndexOfName(name);
  // An empty value deletes the first line of that name, if there is one, and adds nothing.
  if (value.empty()) {
    if (index >= 0)
      Delete(index);
    return;
  }
  // The line is rebuilt with the name as passed, so "Key=1" set through SetValues("KEY", "2")
  // becomes "KEY=2".
  std::string line = std::string(name) + "=" + std::string(value);
  if (index >= 0)
    FLines[static_cast<std::size_t>(index)] = std::move(line);
  else
    FLines.push_back(std::move(line));
}

std::string TStringList::Text() const {
  std::string text;
  // Every line gets "\n", the last one included: ["a","b"] gives "a\nb\n", and an empty list gives
  // "".
  for (const std::string& line : FLines)
    text += line + "\n";
  return text;
}

void TStringList::SetText(std::string_view text) {
  FLines.clear();
  std::size_t start = 0;
  // Trace "a\r\nb\n\nc": the lines are "a", "b", "" and "c". A trailing break adds no empty line,
  // because the loop stops when start reaches the end. So SetText(Text()) gives back the same
  // lines when no line holds a break.
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      FLines.emplace_back(text.substr(start));
      break;
    }
    FLines.emplace_back(text.substr(start, end - start));
    // A CR directly followed by LF counts as one break; a lone CR or a lone LF is one break each.
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
      ++end;
    start = end + 1;
  }
}

void TMemoryStream::SetSize(std::int64_t size) {
  // Checked before the resize, since the size_t cast below needs a non-negative value.
  if (size < 0)
    throw EReadError("Stream size cannot be negative");
  // Growing fills the new bytes with zeros; shrinking clamps the position to the new end.
  FBytes.resize(static_cast<std::size_t>(size));
  if (FPosition > size)
    FPosition = size;
}

void TMemoryStream::SetPosition(std::int64_t position) {
  Seek(position, TSeekOrigin::soBeginning);
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent)
    base = FPosition;
  if (origin == TSeekOrigin::soEnd)
    base = Size();
  const std::int64_t target = base + offset;
  // Only a negative target raises. A position past the end is allowed, and a later Write fills the
  // gap with zeros. Example: size 10 with Seek(-4, soEnd) gives 6.
  if (target < 0)
    throw EReadError("Stream position cannot be negative");
  FPosition = target;
  return FPosition;
}

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
  // At or past the end, nothing is read and the position stays where it is.
  if (FPosition >= Size())
    return 0;
  const std::size_t available = static_cast<std::size_t>(Size() - FPosition);
  // The count is clamped to what remains: size 10, position 8 and count 5 read 2 bytes.
  const std::size_t taken = count < available ? count : available;
  if (taken > 0)
    std::memcpy(buffer, FBytes.data() + FPosition, taken);
  FPosition += static_cast<std::int64_t>(taken);
  return taken;
}

void TMemoryStream::ReadBuffer(void* buffer, std::size_t count) {
  // After a short read, the position has still moved past the bytes that were read.
  if (Read(buffer, count) != count)
    throw EReadError("Stream read error");
}

void TMemoryStream::Write(const void* buffer, std::size_t count) {
  // Zero bytes leave both size and position alone, even when the position is past the end.
  if (count == 0)
    return;
  const std::size_t end = static_cast<std::size_t>(FPosition) + count;
  // Example: size 4, position 6, writing 2 bytes grows the stream to 8, with bytes 4 and 5 zero.
  if (end > FBytes.size())
    FBytes.resize(end);
  std::memcpy(FBytes.data() + FPosition, buffer, count);
  FPosition = static_cast<std::int64_t>(end);
}

void TMemoryStream::Clear() {
  FBytes.clear();
  FPosition = 0;
}

void TMemoryStream::SetBytes(TBytes bytes) {
  FBytes = std::move(bytes);
  FPosition = 0;
}

TBytes TMemoryStream::TakeBytes() {
  FPosition = 0;
  // std::exchange moves the vector out and leaves an empty one behind.
  return std::exchange(FBytes, TBytes{});
}
