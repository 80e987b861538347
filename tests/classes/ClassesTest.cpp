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
    EXPECT_EQ(module.FindComponent("SECOND"), second);
    EXPECT_EQ(second->Owner(), &module);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"third", "second", "child", "first"}));
}

TEST(ComponentTest, FreedComponentLeavesItsOwner) {
  std::vector<std::string> log;
  TDataModule module(nullptr);
  auto* gone = new LoggedComponent(&module, "gone", log);
  new LoggedComponent(&module, "kept", log);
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
    As<TComponent>(&list);
    FAIL() << "conversion of another class succeeded";
  } catch (const EInvalidCast& e) {
    EXPECT_EQ(e.Message(), "Invalid class typecast");
  }
}

TEST(StringListTest, NameValueSplitsAtFirstEquals) {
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
