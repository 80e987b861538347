// How SQL is spelled for Firebird/InterBase: quoting, name case and value layouts. A settings
// holder for the connection pools; no statement of this system is built from it.
#pragma once

#include <string>

#include "Classes.h"

enum TkbmMWNameCase { kbmmwncUnaltered, kbmmwncUpper, kbmmwncLower };

class TkbmMWInterbaseMetaData : public TComponent {
 public:
  explicit TkbmMWInterbaseMetaData(TComponent* AOwner) : TComponent(AOwner) {}

  std::string FieldNameQuote = "\"";
  std::string TableNameQuote = "\"";
  TkbmMWNameCase FieldNameCase = kbmmwncUnaltered;
  TkbmMWNameCase TableNameCase = kbmmwncUnaltered;
  bool QuoteAllFieldNames = false;
  bool QuoteTableName = false;
  std::string StringQuote = "'";
  std::string QuoteStringQuote = "''";
  std::string DateLayout = "dd.MM.yyyy";
  std::string TimeLayout = "h:mm:ss";
  std::string DateTimeLayout = "dd.MM.yyyy h:mm:ss";
  std::string TrueValue = "True";
  std::string FalseValue = "False";
  bool PrependTableName = false;
};
