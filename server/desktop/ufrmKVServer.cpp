#include "ufrmKVServer.h"

#include "kbmMWServer.h"

TfrmKVServer* frmKVServer = nullptr;

TfrmKVServer::TfrmKVServer(TComponent* AOwner) : TForm(AOwner) {
  SetName("frmKVServer");
  SetCaption("PallwickServer");
  SetClientWidth(243);
  SetClientHeight(216);
  SetFont({"MS Sans Serif", -11});

  Button1 = new TButton(this);
  Button1->SetName("Button1");
  Button1->SetParent(this);
  Button1->SetBounds(8, 8, 226, 106);
  Button1->SetAnchors({akLeft, akTop, akRight, akBottom});
  Button1->SetCaption("Стартовать сервер");
  Button1->SetTabOrder(0);
  Button1->OnClick = [this](TObject* Sender) { Button1Click(Sender); };

  Button2 = new TButton(this);
  Button2->SetName("Button2");
  Button2->SetParent(this);
  Button2->SetBounds(8, 120, 226, 37);
  Button2->SetAnchors({akLeft, akRight, akBottom});
  Button2->SetCaption("Остановить");
  Button2->SetEnabled(false);
  Button2->SetTabOrder(1);
  Button2->OnClick = [this](TObject* Sender) { Button2Click(Sender); };

  OnCreate = [this](TObject* Sender) { FormCreate(Sender); };
}

TfrmKVServer::~TfrmKVServer() {
  // Without the window, a stop waits as the service program's does.
  if (dmKVServer != nullptr)
    dmKVServer->kbmMWServer->OnStopWait = nullptr;
}

void TfrmKVServer::FormCreate(TObject*) {
  fDevices = nullptr;
  // While a stop waits for running requests, the window keeps handling its messages.
  dmKVServer->kbmMWServer->OnStopWait = [](const std::function<bool()>& stopped) {
    Application->HandleMessagesUntil(stopped);
  };
  dmKVServer->InitServer();
}

// The buttons change only once Active took the new value without an exception; each press
// inverts both, so exactly one of them is enabled.
void TfrmKVServer::Button1Click(TObject*) {
  dmKVServer->SetActive(true);
  Button1->SetEnabled(!Button1->Enabled());
  Button2->SetEnabled(!Button2->Enabled());
}

// The window handles messages while running requests end: neither button takes a press until
// the stop is over.
void TfrmKVServer::Button2Click(TObject*) {
  const bool startEnabled = Button1->Enabled();
  const bool stopEnabled = Button2->Enabled();
  Button1->SetEnabled(false);
  Button2->SetEnabled(false);
  try {
    dmKVServer->SetActive(false);
  } catch (...) {
    Button1->SetEnabled(startEnabled);
    Button2->SetEnabled(stopEnabled);
    throw;
  }
  Button1->SetEnabled(!startEnabled);
  Button2->SetEnabled(!stopEnabled);
}
