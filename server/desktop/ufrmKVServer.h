// The window of the desktop server: prepares the server core when it is created and switches
// serving on and off with two buttons. It stays painted and answers while a stop waits for
// running requests.
#pragma once

#include "Forms.h"
#include "StdCtrls.h"
#include "udmKVServer.h"

class TfrmKVServer : public TForm {
 public:
  // Builds the window and its two buttons; OnCreate (FormCreate) runs once it is built.
  explicit TfrmKVServer(TComponent* AOwner);
  ~TfrmKVServer() override;

  TButton* Button1;  // start
  TButton* Button2;  // stop

  void FormCreate(TObject* Sender);
  void Button1Click(TObject* Sender);
  void Button2Click(TObject* Sender);

 private:
  TForm* fDevices = nullptr;
};

// The window of the program, set by the application object's CreateForm (the data module's
// global, dmKVServer, is the server core's).
extern TfrmKVServer* frmKVServer;
