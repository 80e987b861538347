// The kiosk window: card reader capture, guest lookup and display, start-up settings.
#pragma once

#include <string>

#include "DB.h"
#include "ExtCtrls.h"
#include "Forms.h"
#include "cxControls.h"
#include "dxLayout.h"
#include "kbmMWBinaryStreamFormat.h"
#include "kbmMWSimpleClient.h"
#include "kbmMWTCPIPIndyClientTransport.h"
#include "kbmMemTable.h"

class TForm1 : public TForm {
 public:
  explicit TForm1(TComponent* AOwner);
  ~TForm1() override;

  // Components, owned by the window, in the order the window creates them.
  TdxLayoutGroup* dxLayoutControl1Group_Root;
  TdxLayoutControl* dxLayoutControl1;
  TdxLayoutLookAndFeelList* dxLayoutLookAndFeelList1;
  TdxLayoutCxLookAndFeel* dxLayoutCxLookAndFeel1;
  TcxDBTextEdit* cxDBTextEdit1;
  TdxLayoutItem* dxLayoutControl1Item2;
  TcxDBTextEdit* cxDBTextEdit2;
  TdxLayoutItem* dxLayoutControl1Item3;
  TdxLayoutGroup* dxLayoutControl1Group3;
  TcxDBCheckBox* cxDBCheckBox1;
  TdxLayoutItem* dxLayoutControl1Item4;
  TDataSource* ds;
  TkbmMWSimpleClient* kbmClient;
  TkbmMWTCPIPIndyClientTransport* Transport;
  TkbmMWBinaryStreamFormat* kbmMWBinaryStreamFormat2;
  TkbmMemTable* t;
  TcxDBImage* cxDBImage1;
  TdxLayoutItem* dxLayoutControl1Item6;
  TcxLabel* lblResult;
  TdxLayoutItem* dxLayoutControl1Item1;
  TTimer* Timer1;
  TcxButton* btnClear;
  TdxLayoutItem* dxLayoutControl1Item5;

  // Sizes the window to the screen's work area, takes the settings from the settings file,
  // writes them back and switches capture on.
  void FormCreate(TObject* Sender);
  // Captures every character typed into the window while capture is on, control characters
  // included; only Delete (U+007F) and the C1 controls reach the focused control at once.
  void FormKeyPress(TObject* Sender, char16_t& Key);
  // Ends a burst one scan interval after its last character: a card is looked up, anything
  // else is played back to the focused control.
  void Timer1Timer(TObject* Sender);
  // Empties the display and shows the prompt again.
  void btnClearClick(TObject* Sender);

 protected:
  // The settings file: the program's path with the extension ".ini".
  virtual std::string SettingsFileName() const;

 private:
  // Asks the server for the guest who owns the card and shows the answer; every failure ends
  // up as text in the status label. Returns after the answer is shown.
  virtual void LoadCustomerByCard(const std::string& CardData);
  // Plays one character back as the unshifted key that types it in the current layout.
  void ReplayKey(char16_t key);

  // Capture state; touched only by the main thread's handlers.
  char16_t FLastKey = 0;       // the last character captured, 0 for none
  std::u16string FLastBuffer;  // the characters of the current burst
  bool FListingKeyPress = false;
};

// The card text of a burst that ended with Enter (UTF-8 in and out): the burst without leading
// and trailing characters of code 32 or less, then without one start sentinel (";", "Ж" or
// "ж") at its front and one end sentinel ("?" or ",") at its back. Never fails.
std::string ExtractCardData(const std::string& Data);

// The kiosk window of the running program.
extern TForm1* Form1;
