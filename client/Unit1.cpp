#include "Unit1.h"

#include <cstdint>
#include <string_view>

#include "BusyUnit.h"
#include "IniFiles.h"
#include "Windows.h"

TForm1* Form1 = nullptr;

namespace {

// Defaults of the settings file.
constexpr const char* kDefaultHost = "127.0.0.1";
constexpr std::int32_t kDefaultPort = 3011;
constexpr std::int32_t kDefaultScanInterval = 100;  // milliseconds
constexpr const char* kDefaultUserName = "_resources_";
constexpr const char* kDefaultPassword = "946";

constexpr const char* kPrompt = "Прокатайте карту гостя";
constexpr int kLargeFont = -27;  // pixels

// A port outside 1..65535 cannot be connected to; the default stands in for it.
std::int32_t UsablePort(std::int32_t port) {
  return port >= 1 && port <= 65535 ? port : kDefaultPort;
}

// With an interval of 0 or less the burst timer would never end a burst.
std::int32_t UsableScanInterval(std::int32_t interval) {
  return interval > 0 ? interval : kDefaultScanInterval;
}

// UTF-16 text of the key presses to UTF-8; a lone surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t code = text[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      result += static_cast<char>(code);
    } else if (code < 0x800) {
      result += static_cast<char>(0xC0 | (code >> 6));
      result += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      result += static_cast<char>(0xE0 | (code >> 12));
      result += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      result += static_cast<char>(0xF0 | (code >> 18));
      result += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      result += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return result;
}

// The answer of a request as the status label shows it: no value shows as empty text.
std::string AnswerText(const Variant& answer) {
  if (answer.IsNull() || answer.IsEmpty())
    return std::string();
  return answer.AsString();
}

// The path with its extension (after the last "." of the file name) replaced by extension.
std::string ChangeFileExt(const std::string& path, std::string_view extension) {
  const std::size_t nameStart =
      path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1;
  const std::size_t dot = path.find_last_of('.');
  const std::size_t stem = dot != std::string::npos && dot >= nameStart ? dot : path.size();
  return path.substr(0, stem) + std::string(extension);
}

template <typename T>
T* CreateNamed(TComponent* owner, const char* name) {
  auto* component = new T(owner);
  component->SetName(name);
  return component;
}

// Restores the idle capture state when a burst's handling ends, however it ends.
class TBurstReset {
 public:
  TBurstReset(std::u16string& buffer, char16_t& lastKey, bool& listening)
      : FBuffer(buffer), FLastKey(lastKey), FListening(listening) {}
  ~TBurstReset() {
    FBuffer.clear();
    FLastKey = 0;
    FListening = true;
  }
  TBurstReset(const TBurstReset&) = delete;
  TBurstReset& operator=(const TBurstReset&) = delete;

 private:
  std::u16string& FBuffer;
  char16_t& FLastKey;
  bool& FListening;
};

// The two bytes of "Ж" and "ж" in UTF-8: the Russian layout types them with the key of ";".
constexpr std::string_view kUpperZhe = "\xD0\x96";
constexpr std::string_view kLowerZhe = "\xD0\xB6";

bool IsBlankOrControl(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

// Every byte of a multi-byte UTF-8 character is above 127, so trimming bytes up to 32 trims
// exactly the blanks and control characters.
std::string_view TrimBlanksAndControls(std::string_view text) {
  while (!text.empty() && IsBlankOrControl(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsBlankOrControl(text.back()))
    text.remove_suffix(1);
  return text;
}

std::string_view WithoutStartSentinel(std::string_view text) {
  if (text.starts_with(';'))
    return text.substr(1);
  if (text.starts_with(kUpperZhe) || text.starts_with(kLowerZhe))
    return text.substr(kUpperZhe.size());
  return text;
}

std::string_view WithoutEndSentinel(std::string_view text) {
  if (text.ends_with('?') || text.ends_with(','))
    text.remove_suffix(1);
  return text;
}

// Every character a key press types is captured, control characters included: Ctrl with a
// letter (codes 1 to 26), Backspace, Escape and Enter join a burst like any other character, so
// a burst is played back in the order it was typed. Delete is the exception: on Windows it types
// no character and so never reaches a key-press handler, while here it types U+007F. That code
// and the C1 controls U+0080 to U+009F, which no Windows key types, pass straight to the focused
// control.
bool IsCaptured(char16_t key) {
  return key < 0x7F || key > 0x9F;
}

}  // namespace

std::string ExtractCardData(const std::string& Data) {
  return std::string(WithoutEndSentinel(WithoutStartSentinel(TrimBlanksAndControls(Data))));
}

// ---------------------------------------------------------------------------------------------
// The window and its components (what the window's resource declares).

TForm1::TForm1(TComponent* AOwner) : TForm(AOwner) {
  SetName("Form1");
  dxLayoutControl1Group_Root = CreateNamed<TdxLayoutGroup>(this, "dxLayoutControl1Group_Root");
  dxLayoutControl1 = CreateNamed<TdxLayoutControl>(this, "dxLayoutControl1");
  dxLayoutLookAndFeelList1 =
      CreateNamed<TdxLayoutLookAndFeelList>(this, "dxLayoutLookAndFeelList1");
  dxLayoutCxLookAndFeel1 = CreateNamed<TdxLayoutCxLookAndFeel>(this, "dxLayoutCxLookAndFeel1");
  cxDBTextEdit1 = CreateNamed<TcxDBTextEdit>(this, "cxDBTextEdit1");
  dxLayoutControl1Item2 = CreateNamed<TdxLayoutItem>(this, "dxLayoutControl1Item2");
  cxDBTextEdit2 = CreateNamed<TcxDBTextEdit>(this, "cxDBTextEdit2");
  dxLayoutControl1Item3 = CreateNamed<TdxLayoutItem>(this, "dxLayoutControl1Item3");
  dxLayoutControl1Group3 = CreateNamed<TdxLayoutGroup>(this, "dxLayoutControl1Group3");
  cxDBCheckBox1 = CreateNamed<TcxDBCheckBox>(this, "cxDBCheckBox1");
  dxLayoutControl1Item4 = CreateNamed<TdxLayoutItem>(this, "dxLayoutControl1Item4");
  ds = CreateNamed<TDataSource>(this, "ds");
  kbmClient = CreateNamed<TkbmMWSimpleClient>(this, "kbmClient");
  Transport = CreateNamed<TkbmMWTCPIPIndyClientTransport>(this, "Transport");
  kbmMWBinaryStreamFormat2 =
      CreateNamed<TkbmMWBinaryStreamFormat>(this, "kbmMWBinaryStreamFormat2");
  t = CreateNamed<TkbmMemTable>(this, "t");
  cxDBImage1 = CreateNamed<TcxDBImage>(this, "cxDBImage1");
  dxLayoutControl1Item6 = CreateNamed<TdxLayoutItem>(this, "dxLayoutControl1Item6");
  lblResult = CreateNamed<TcxLabel>(this, "lblResult");
  dxLayoutControl1Item1 = CreateNamed<TdxLayoutItem>(this, "dxLayoutControl1Item1");
  Timer1 = CreateNamed<TTimer>(this, "Timer1");
  btnClear = CreateNamed<TcxButton>(this, "btnClear");
  dxLayoutControl1Item5 = CreateNamed<TdxLayoutItem>(this, "dxLayoutControl1Item5");

  // The window.
  SetCaption("Карточка гостя");
  SetClientWidth(1008);
  SetClientHeight(729);
  SetPosition(poScreenCenter);
  SetFont(TFont{"Tahoma", -11, false});
  SetKeyPreview(true);
  OnCreate = [this](TObject* Sender) { FormCreate(Sender); };
  OnKeyPress = [this](TObject* Sender, char16_t& Key) { FormKeyPress(Sender, Key); };

  // The layout: a row of the left column and the photo, filling the window.
  dxLayoutCxLookAndFeel1->CaptionFont = TFont{"Tahoma", kLargeFont, false};
  dxLayoutControl1->SetParent(this);
  dxLayoutControl1->AlignToParentClient();
  dxLayoutControl1->SetLayoutLookAndFeel(dxLayoutCxLookAndFeel1);
  dxLayoutControl1->SetRoot(dxLayoutControl1Group_Root);
  dxLayoutControl1Group_Root->SetLayoutDirection(ldHorizontal);
  dxLayoutControl1Group_Root->SetAlignHorz(ahClient);
  dxLayoutControl1Group_Root->SetAlignVert(avClient);
  dxLayoutControl1Group_Root->SetShowBorder(false);

  dxLayoutControl1Group3->SetParent(dxLayoutControl1Group_Root);
  dxLayoutControl1Group3->SetAlignHorz(ahLeft);
  dxLayoutControl1Group3->SetAlignVert(avClient);
  dxLayoutControl1Group3->SetShowBorder(false);

  // Left column, top to bottom.
  dxLayoutControl1Item3->SetParent(dxLayoutControl1Group3);
  dxLayoutControl1Item3->SetCaption("ФИО");
  dxLayoutControl1Item3->SetCaptionLayout(clTop);
  dxLayoutControl1Item3->SetAlignHorz(ahLeft);
  dxLayoutControl1Item3->SetControl(cxDBTextEdit2);
  dxLayoutControl1Item3->SetControlSize(507, 0);
  dxLayoutControl1Item3->SetShowControlBorder(false);

  dxLayoutControl1Item2->SetParent(dxLayoutControl1Group3);
  dxLayoutControl1Item2->SetCaption("Привилегия");
  dxLayoutControl1Item2->SetCaptionLayout(clTop);
  dxLayoutControl1Item2->SetAlignHorz(ahClient);
  dxLayoutControl1Item2->SetControl(cxDBTextEdit1);
  dxLayoutControl1Item2->SetControlSize(374, 0);
  dxLayoutControl1Item2->SetShowControlBorder(false);

  dxLayoutControl1Item4->SetParent(dxLayoutControl1Group3);
  dxLayoutControl1Item4->SetControl(cxDBCheckBox1);
  // As wide as its text needs: a width measured for Tahoma would cut the text in the fallback
  // font.
  dxLayoutControl1Item4->SetControlSize(0, 0);
  dxLayoutControl1Item4->SetShowControlBorder(false);

  dxLayoutControl1Item5->SetParent(dxLayoutControl1Group3);
  dxLayoutControl1Item5->SetControl(btnClear);
  dxLayoutControl1Item5->SetControlSize(75, 66);
  dxLayoutControl1Item5->SetShowControlBorder(false);

  dxLayoutControl1Item1->SetParent(dxLayoutControl1Group3);
  dxLayoutControl1Item1->SetAlignVert(avBottom);
  dxLayoutControl1Item1->SetControl(lblResult);
  dxLayoutControl1Item1->SetControlSize(297, 0);
  dxLayoutControl1Item1->SetShowControlBorder(false);

  // Right column: the photo takes the rest.
  dxLayoutControl1Item6->SetParent(dxLayoutControl1Group_Root);
  dxLayoutControl1Item6->SetCaption("Фото");
  dxLayoutControl1Item6->SetCaptionLayout(clTop);
  dxLayoutControl1Item6->SetAlignHorz(ahClient);
  dxLayoutControl1Item6->SetAlignVert(avClient);
  dxLayoutControl1Item6->SetControl(cxDBImage1);
  dxLayoutControl1Item6->SetControlSize(457, 387);
  dxLayoutControl1Item6->SetShowControlBorder(false);

  // The data-aware controls, read-only, on the data source of the result table.
  ds->SetDataSet(t);
  const TFont large{"Tahoma", kLargeFont, false};
  cxDBTextEdit2->DataBinding.SetDataSource(ds);
  cxDBTextEdit2->DataBinding.SetDataField("NAME");
  cxDBTextEdit2->SetMaxLength(50);
  cxDBTextEdit1->DataBinding.SetDataSource(ds);
  cxDBTextEdit1->DataBinding.SetDataField("BENEFITNAME");
  cxDBCheckBox1->DataBinding.SetDataSource(ds);
  cxDBCheckBox1->DataBinding.SetDataField("ISVIP");
  cxDBCheckBox1->SetCaption("  ВИП гость");
  cxDBCheckBox1->ValueChecked = Variant(1);
  cxDBCheckBox1->ValueUnchecked = Variant(0);
  cxDBCheckBox1->SetTransparent(true);
  cxDBImage1->DataBinding.SetDataSource(ds);
  cxDBImage1->DataBinding.SetDataField("PHOTO");
  cxDBImage1->SetShowFocusRect(false);
  for (TcxCustomDBEdit* editor :
       {static_cast<TcxCustomDBEdit*>(cxDBTextEdit1), static_cast<TcxCustomDBEdit*>(cxDBTextEdit2),
        static_cast<TcxCustomDBEdit*>(cxDBCheckBox1), static_cast<TcxCustomDBEdit*>(cxDBImage1)})
    editor->SetReadOnly(true);
  // Tab does not reach the editors and the check box; the image keeps its tab stop.
  cxDBTextEdit1->SetTabStop(false);
  cxDBTextEdit2->SetTabStop(false);
  cxDBCheckBox1->SetTabStop(false);
  for (TControl* control :
       {static_cast<TControl*>(cxDBTextEdit1), static_cast<TControl*>(cxDBTextEdit2),
        static_cast<TControl*>(cxDBCheckBox1), static_cast<TControl*>(lblResult),
        static_cast<TControl*>(btnClear)})
    control->SetFont(large);

  lblResult->SetCaption(kPrompt);
  lblResult->SetWordWrap(true);
  lblResult->SetTransparent(true);

  btnClear->SetCaption("Отменить");
  btnClear->SetCanFocus(false);
  btnClear->OnClick = [this](TObject* Sender) { btnClearClick(Sender); };

  // The middleware client and its transport: not connected until the first request.
  kbmClient->SetTransport(Transport);
  kbmClient->Username = kDefaultUserName;
  kbmClient->Password = kDefaultPassword;
  Transport->Host = kDefaultHost;
  Transport->Port = kDefaultPort;
  Transport->StreamFormat = "ZIPPED";
  Transport->VerifyTransfer = true;
  Transport->MaxRetries = 21;
  Transport->MaxRetriesAlternative = 0;
  Transport->RequestTimeout = 60;
  Transport->ConnectTimeout = 60;
  Transport->MinClientPort = 0;
  Transport->MaxClientPort = 0;
  Transport->StringConversion = mwscFixed;
  Transport->TransportStateOptions = {};

  kbmMWBinaryStreamFormat2->SetVersion(TkbmMWBinaryStreamFormat::kVersion310);
  kbmMWBinaryStreamFormat2->LargeFieldSize = 0;

  // The burst timer runs from the start; its first tick finds no burst. Its interval comes
  // from the settings file.
  Timer1->OnTimer = [this](TObject* Sender) { Timer1Timer(Sender); };
  Timer1->SetEnabled(true);
}

TForm1::~TForm1() {
  if (Form1 == this)
    Form1 = nullptr;
}

std::string TForm1::SettingsFileName() const {
  return ChangeFileExt(Application->ExeName(), ".ini");
}

void TForm1::FormCreate(TObject* /*Sender*/) {
  SetWidth(Screen->WorkAreaWidth());
  SetHeight(Screen->WorkAreaHeight());

  TIniFile ini(SettingsFileName());
  // The file holds the password: one that is created here is readable by its owner only.
  ini.SetOwnerOnly(true);
  Transport->Host = ini.ReadString("HOST", "IP", kDefaultHost);
  Transport->Port = UsablePort(ini.ReadInteger("HOST", "PORT", kDefaultPort));
  Timer1->SetInterval(static_cast<std::uint32_t>(
      UsableScanInterval(ini.ReadInteger("CARDREADER", "SCANINTERVAL", kDefaultScanInterval))));
  kbmClient->Username = ini.ReadString("AUTH", "USERNAME", kDefaultUserName);
  kbmClient->Password = ini.ReadString("AUTH", "PASSWORD", kDefaultPassword);

  ini.WriteString("HOST", "IP", Transport->Host);
  ini.WriteInteger("HOST", "PORT", Transport->Port);
  ini.WriteInteger("CARDREADER", "SCANINTERVAL", static_cast<std::int32_t>(Timer1->Interval()));
  ini.WriteString("AUTH", "USERNAME", kbmClient->Username);
  ini.WriteString("AUTH", "PASSWORD", kbmClient->Password);

  FLastKey = 0;
  FLastBuffer.clear();
  FListingKeyPress = true;
}

// ---------------------------------------------------------------------------------------------
// Card reader capture.

void TForm1::FormKeyPress(TObject* /*Sender*/, char16_t& Key) {
  if (!FListingKeyPress || !IsCaptured(Key))
    return;
  // Stopping and starting restarts the interval: the timer fires one scan interval after the
  // burst's last character.
  Timer1->SetEnabled(false);
  FLastKey = Key;
  FLastBuffer += Key;
  Key = 0;
  Timer1->SetEnabled(true);
}

void TForm1::Timer1Timer(TObject* /*Sender*/) {
  Timer1->SetEnabled(false);
  FListingKeyPress = false;
  const TBurstReset reset(FLastBuffer, FLastKey, FListingKeyPress);

  const std::size_t count = FLastBuffer.size();
  if (count == 0)
    return;  // the first tick after start
  if (count == 1) {
    FLastBuffer.clear();
    ReplayKey(FLastKey);
  } else if (FLastBuffer.back() == u'\r') {
    LoadCustomerByCard(ExtractCardData(ToUtf8(FLastBuffer)));
  } else {
    for (std::size_t i = 0; i < count; ++i)
      ReplayKey(FLastBuffer[i]);
  }
}

void TForm1::ReplayKey(char16_t key) {
  // Only the key, without the Shift, Ctrl or Alt state it needs; -1 (no key) becomes 255,
  // which types nothing.
  const auto vk = static_cast<BYTE>(VkKeyScanW(key) & 0xFF);
  keybd_event(vk, 0, 0, 0);
  keybd_event(vk, 0, KEYEVENTF_KEYUP, 0);
  Application->ProcessMessages();
}

// ---------------------------------------------------------------------------------------------
// Guest lookup and display.

void TForm1::LoadCustomerByCard(const std::string& CardData) {
  ShowBusy();
  std::string Answer;
  try {
    t->Close();
    t->EmptyTable();
    const Variant reply = kbmClient->Request("VORMEX_QUERYSERVICE", "kbmMW_1.0",
                                             "GET_VIPCUSTOMERBYCARDDATA", {Variant(CardData)});
    Answer = AnswerText(reply);
    if (Answer == "OK") {
      t->LoadFromStreamViaFormat(kbmClient->ResultStream(), *kbmMWBinaryStreamFormat2);
      t->Open();
    }
  } catch (const std::exception& E) {
    // Every failure of the lookup is shown as text; no dialog opens for it.
    Answer = E.what();
  }
  lblResult->SetCaption(Answer);
  lblResult->Refresh();
}

void TForm1::btnClearClick(TObject* /*Sender*/) {
  t->Close();
  lblResult->SetCaption(kPrompt);
}
