// Class library basics: TObject, component ownership, data modules and string lists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "SysUtils.h"

using TBytes = std::vector<std::uint8_t>;

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject();

  // The name of the object's most derived class ("TDependency").
  std::string ClassName() const;
};

// An object that can copy another one (Assign) and knows the object that owns it.
class TPersistent : public TObject {
 public:
  // Copies Source; a class that does not know Source's class raises EConvertError
  // "Cannot assign a <source class> to a <this class>".
  virtual void Assign(const TPersistent& Source);
  // The object that owns this one, if any.
  virtual TPersistent* GetOwner() const { return nullptr; }
  // The name that designates this object: the owner's name path, a full stop and the own name.
  virtual std::string GetNamePath() const { return ClassName(); }
};

// Checked class conversion ("Sender as TSomeClass"): another class raises EInvalidCast.
template <typename T>
T* As(TObject* object) {
  if (object == nullptr)
    return nullptr;
  if (auto* result = dynamic_cast<T*>(object))
    return result;
  throw EInvalidCast();
}

using TNotifyEvent = std::function<void(TObject* Sender)>;

enum class TComponentStateFlag : unsigned { csLoading = 1, csDestroying = 2 };

// A component belongs to its owner, which frees it. Owned components are kept in creation order
// and freed last first, as the class library does.
class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;

  TPersistent* GetOwner() const override { return FOwner; }
  std::string GetNamePath() const override { return FName; }

  const std::string& Name() const { return FName; }
  void SetName(std::string name);
  TComponent* Owner() const { return FOwner; }

  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int index) const;
  TComponent* FindComponent(std::string_view name) const;  // by name, letter case ignored

  // Marks this component and every owned one as being destroyed.
  virtual void Destroying();
  bool IsDestroying() const { return FDestroying; }
  // Frees every owned component, last first.
  void DestroyComponents();

  // Called on a component when another one it was told about (FreeNotification) goes away.
  virtual void Notification(TComponent* AComponent, bool removing);
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

 private:
  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);

  std::string FName;
  TComponent* FOwner = nullptr;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
  bool FDestroying = false;
};

// A non-visual container of components: the data modules of the system derive from it.
class TDataModule : public TComponent {
 public:
  explicit TDataModule(TComponent* AOwner) : TComponent(AOwner) {}
};

class TCollection;

// One item of a collection. Creating an item with a collection adds it at the end; freeing it
// takes it out.
class TCollectionItem : public TPersistent {
 public:
  explicit TCollectionItem(TCollection* Collection);
  ~TCollectionItem() override;

  TCollection* Collection() const { return FCollection; }
  // Moves the item into another collection (at its end), or out of any with nullptr.
  void SetCollection(TCollection* Collection);
  int Index() const;
  // Unique among the items a collection ever held, in creation order.
  int ID() const { return FID; }
  std::string DisplayName() const { return GetDisplayName(); }

  TPersistent* GetOwner() const override;
  std::string GetNamePath() const override;

 protected:
  // The text that designates the item in lists: the class name unless a class says better.
  virtual std::string GetDisplayName() const { return ClassName(); }

 private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
  int FID = 0;
};

// Creates one item of a collection's item class inside the given collection.
using TCollectionItemClass = std::function<TCollectionItem*(TCollection*)>;

// Items of one class, owned by the collection, in order. Assign copies another collection item
// by item (each new item assigned from the source item).
class TCollection : public TPersistent {
 public:
  explicit TCollection(TCollectionItemClass ItemClass);
  ~TCollection() override;

  // The item class that creates T.
  template <typename T>
  static TCollectionItemClass ItemClassOf() {
    return [](TCollection* collection) -> TCollectionItem* { return new T(collection); };
  }

  int Count() const { return static_cast<int>(FItems.size()); }
  TCollectionItem* Items(int Index) const;
  TCollectionItem* Add();
  TCollectionItem* Insert(int Index);
  void Delete(int Index);
  void Clear();
  void Assign(const TPersistent& Source) override;
  std::string GetNamePath() const override;
  // The name of the owner's property that holds this collection (for the name path).
  const std::string& PropName() const { return FPropName; }
  void SetPropName(std::string name) { FPropName = std::move(name); }

 private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* item);
  void RemoveItem(TCollectionItem* item);

  TCollectionItemClass FItemClass;
  std::vector<TCollectionItem*> FItems;
  int FNextID = 0;
  std::string FPropName;
};

// Lines of text; name=value access splits a line at its first "=".
class TStringList : public TObject {
 public:
  TStringList() = default;
  explicit TStringList(std::vector<std::string> lines) : FLines(std::move(lines)) {}

  int Count() const { return static_cast<int>(FLines.size()); }
  const std::string& operator[](int index) const;
  const std::string& Strings(int index) const { return (*this)[index]; }
  void SetStrings(int index, std::string line);
  int Add(std::string line);
  void Insert(int index, std::string line);
  void Delete(int index);
  void Clear() { FLines.clear(); }
  int IndexOf(std::string_view line) const;  // letter case ignored; -1 when absent

  // name=value access: Names(i) is the part before the first "=", ValueFromIndex(i) the rest.
  std::string Names(int index) const;
  std::string ValueFromIndex(int index) const;
  int IndexOfName(std::string_view name) const;  // letter case ignored
  std::string Values(std::string_view name) const;
  // Replaces the value of the first line of that name, or adds "name=value"; an empty value
  // deletes the line.
  void SetValues(std::string_view name, std::string_view value);

  // All lines, each followed by a line break.
  std::string Text() const;
  // Replaces the lines by those of the text (CR LF, LF or CR breaks).
  void SetText(std::string_view text);
  void Assign(const TStringList& other) { FLines = other.FLines; }
  const std::vector<std::string>& Lines() const { return FLines; }

  friend bool operator==(const TStringList& a, const TStringList& b) {
    return a.FLines == b.FLines;
  }

 private:
  void CheckIndex(int index) const;
  std::vector<std::string> FLines;
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A stream of bytes in memory with a read/write position.
class TMemoryStream : public TObject {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(TBytes bytes) : FBytes(std::move(bytes)) {}

  std::int64_t Size() const { return static_cast<std::int64_t>(FBytes.size()); }
  void SetSize(std::int64_t size);
  std::int64_t Position() const { return FPosition; }
  void SetPosition(std::int64_t position);
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin);

  // Reads up to count bytes at the position; returns how many were read.
  std::size_t Read(void* buffer, std::size_t count);
  // Reads exactly count bytes or raises EReadError.
  void ReadBuffer(void* buffer, std::size_t count);
  // Writes at the position, growing the stream as needed.
  void Write(const void* buffer, std::size_t count);
  void Clear();

  const TBytes& Bytes() const { return FBytes; }
  // Replaces the content and moves the position to the start.
  void SetBytes(TBytes bytes);
  // Hands the content over without copying it; the stream is left empty.
  TBytes TakeBytes();

 private:
  TBytes FBytes;
  std::int64_t FPosition = 0;
};

class EReadError : public Exception {
 public:
  using Exception::Exception;
};
