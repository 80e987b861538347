/*
 * Exercises the component, string list and collection classes from Classes.h: how an owner orders
 * and frees its components, checked class conversion, name=value lines in TStringList, and a
 * collection of custom items that is copied through Assign. LoggedComponent writes its name into a
 * shared vector when destroyed, so each test can compare the order of frees with an expected list.
 */
#include <gtest/gtest.h>

#include "Classes.h"

namespace {

// Records its own destruction in a shared log.
class LoggedComponent : public TComponent {
 public:
  LoggedComponent(TComponent* owner, std::string name, std::vector<std::string>& log)
      : TComponent(owner), FLog(log) {
    SetName(std::move(name));
  }
  // The name is logged in the derived destructor, before the base destructor frees the owned
  // components, so an owner always shows up in the log ahead of its own children.
  ~LoggedComponent() override { FLog.push_back(Name()); }

 private:
  std::vector<std::string>& FLog;
};

TEST(ComponentTest, OwnerKeepsCreationOrderAndFreesLastFirst) {
  std::vector<std::string> log;
  {
    TDataModule module(nullptr);
    new LoggedComponent(&module, "first", log);
    auto* second = new LoggedComponent(&module, "second", log);
    new LoggedComponent(second, "child", log);
    new LoggedComponent(&module, "third", log);
    ASSERT_EQ(module.ComponentCount(), 3);
    EXPECT_EQ(module.Components(0)->Name(), "first");
    EXPECT_EQ(module.Components(2)->Name(), "third");
    // Lookup ignores letter case: "SECOND" finds the component named "second".
    EXPECT_EQ(module.FindComponent("SECOND"), second);
    EXPECT_EQ(second->Owner(), &module);
  }
  // The module frees its components last-created first; child comes right after second because
  // second logs itself before freeing what it owns.
  EXPECT_EQ(log, (std::vector<std::string>{"third", "second", "child", "first"}));
}

TEST(ComponentTest, FreedComponentLeavesItsOwner) {
  std::vector<std::string> log;
  TDataModule module(nullptr);
  auto* gone = new LoggedComponent(&module, "gone", log);
  new LoggedComponent(&module, "kept", log);
  // Deleting a component on its own takes it out of its owner's list, so the module does not free
  // it a second time later.
  delete gone;
  ASSERT_EQ(module.ComponentCount(), 1);
  EXPECT_EQ(module.Components(0)->Name(), "kept");
  EXPECT_THROW(module.Components(1), Exception);
}

TEST(ComponentTest, CheckedConversion) {
  TDataModule module(nullptr);
  TObject* sender = &module;
  EXPECT_EQ(As<TComponent>(sender), &module);
  TStringList list;
  try {
    // A TStringList is not a TComponent, so As raises EInvalidCast instead of returning null.
    As<TComponent>(&list);
    FAIL() << "conversion of another class succeeded";
  } catch (const EInvalidCast& e) {
    EXPECT_EQ(e.Message(), "Invalid class typecast");
  }
}

TEST(StringListTest, NameValueSplitsAtFirstEquals) {
  // Only the first = splits a line, so "password=a=b" has the name password and the value a=b.
  // "plain" has no = and counts as no name, so it reads as an empty value.
  TStringList list({"user_name=SYSDBA", "password=a=b", "lc_ctype=WIN1251", "plain"});
  EXPECT_EQ(list.Names(1), "password");
  EXPECT_EQ(list.ValueFromIndex(1), "a=b");
  EXPECT_EQ(list.Values("PASSWORD"), "a=b");
  EXPECT_EQ(list.Values("plain"), "");
  EXPECT_EQ(list.IndexOfName("LC_CTYPE"), 2);
  list.SetValues("lc_ctype", "UTF8");
  EXPECT_EQ(list[2], "lc_ctype=UTF8");
  list.SetValues("role", "NONE");
  EXPECT_EQ(list[4], "role=NONE");
  list.SetText("a\r\nb\nc");
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace

namespace {

class TDependency : public TCollectionItem {
 public:
  using TCollectionItem::TCollectionItem;
  std::string Name;
  bool IsGroup = false;

  // The copy test relies on this to carry Name and IsGroup into the new items.
  void Assign(const TPersistent& Source) override {
    if (const auto* other = dynamic_cast<const TDependency*>(&Source)) {
      Name = other->Name;
      IsGroup = other->IsGroup;
      return;
    }
    TCollectionItem::Assign(Source);
  }

 protected:
  std::string GetDisplayName() const override {
    // With no Name set, the base display name is used, which the test expects to be "TDependency".
    return Name.empty() ? TCollectionItem::GetDisplayName() : Name;
  }
};

class TDependencies : public TCollection {
 public:
  explicit TDependencies(TPersistent* owner)
      : TCollection(ItemClassOf<TDependency>()), FOwner(owner) {
    // The property name and GetOwner together build the name path, here "KVService.Dependencies".
    SetPropName("Dependencies");
  }
  TPersistent* GetOwner() const override { return FOwner; }
  TDependency* Items(int index) const { return As<TDependency>(TCollection::Items(index)); }

 private:
  TPersistent* FOwner;
};

TEST(CollectionTest, ItemsInOrderWithIndexAndDisplayName) {
  TDataModule service(nullptr);
  service.SetName("KVService");
  TDependencies dependencies(&service);
  auto* a = As<TDependency>(dependencies.Add());
  a->Name = "A";
  auto* g = As<TDependency>(dependencies.Add());
  g->Name = "G";
  g->IsGroup = true;
  // Insert(0) puts the new item first, which shifts a to index 1 and g to index 2.
  auto* first = As<TDependency>(dependencies.Insert(0));
  ASSERT_EQ(dependencies.Count(), 3);
  EXPECT_EQ(dependencies.Items(0), first);
  EXPECT_EQ(a->Index(), 1);
  EXPECT_EQ(first->DisplayName(), "TDependency");
  EXPECT_EQ(a->DisplayName(), "A");
  EXPECT_EQ(dependencies.GetNamePath(), "KVService.Dependencies");
  EXPECT_EQ(a->GetNamePath(), "KVService.Dependencies[1]");
  EXPECT_EQ(a->Collection(), &dependencies);
  dependencies.Delete(0);
  EXPECT_EQ(a->Index(), 0);
  EXPECT_EQ(g->Index(), 1);
  EXPECT_THROW(dependencies.Items(2), Exception);
  delete a;  // an item freed on its own leaves the collection
  EXPECT_EQ(dependencies.Count(), 1);
  EXPECT_EQ(dependencies.Items(0), g);
}

TEST(CollectionTest, AssignCopiesItemByItem) {
  TDependencies source(nullptr);
  auto* a = As<TDependency>(source.Add());
  a->Name = "A";
  auto* g = As<TDependency>(source.Add());
  g->Name = "G";
  g->IsGroup = true;
  TDependencies target(nullptr);
  // This item is dropped: after Assign the target holds exactly the source's two items.
  target.Add();
  target.Assign(source);
  ASSERT_EQ(target.Count(), 2);
  EXPECT_NE(target.Items(0), a);
  EXPECT_EQ(target.Items(0)->Name, "A");
  EXPECT_FALSE(target.Items(0)->IsGroup);
  EXPECT_EQ(target.Items(1)->Name, "G");
  EXPECT_TRUE(target.Items(1)->IsGroup);
  a->Name = "changed";
  EXPECT_EQ(target.Items(0)->Name, "A");  // copies, no shared items
  TDataModule other(nullptr);
  try {
    target.Assign(other);
    FAIL() << "a data module was assigned to a collection";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TDataModule to a TDependencies");
  }
}

TEST(ComponentTest, DestroyComponentsFreesLastFirstAndMarksDestroying) {
  std::vector<std::string> log;
  TDataModule module(nullptr);
  auto* a = new LoggedComponent(&module, "a", log);
  new LoggedComponent(a, "a.child", log);
  new LoggedComponent(&module, "b", log);
  module.Destroying();
  EXPECT_TRUE(module.IsDestroying());
  EXPECT_TRUE(a->IsDestroying());
  EXPECT_TRUE(a->Components(0)->IsDestroying());
  module.DestroyComponents();
  EXPECT_EQ(module.ComponentCount(), 0);
  // b is freed before a, and a logs itself before freeing its child. The module stays alive and is
  // left empty.
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a", "a.child"}));
}

}  // namespace
