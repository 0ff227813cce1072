// A minimal Lambda extension in Go, standard library only, for cold-start
// comparison: it registers, starts its telemetry listener on port 4323,
// subscribes to platform telemetry, and long-polls the Extensions API until
// SHUTDOWN. It counts the telemetry events it receives and nothing more.
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"sync/atomic"
)

var received atomic.Int64

func main() {
	api := os.Getenv("AWS_LAMBDA_RUNTIME_API")
	base := "http://" + api + "/2020-01-01/extension"
	client := &http.Client{} // no time limit: the long poll may wait across a freeze

	body := bytes.NewBufferString(`{"events":["INVOKE","SHUTDOWN"]}`)
	req, _ := http.NewRequest(http.MethodPost, base+"/register", body)
	req.Header.Set("Lambda-Extension-Name", filepath.Base(os.Args[0]))
	resp, err := client.Do(req)
	if err != nil || resp.StatusCode != http.StatusOK {
		fail("register", err, resp)
	}
	io.Copy(io.Discard, resp.Body)
	resp.Body.Close()
	id := resp.Header.Get("Lambda-Extension-Identifier")

	addr := "sandbox.localdomain:4323"
	if os.Getenv("AWS_SAM_LOCAL") == "true" {
		addr = ":4323"
	}
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		fail("listen", err, nil)
	}
	go http.Serve(ln, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		var events []json.RawMessage
		if json.NewDecoder(r.Body).Decode(&events) == nil {
			received.Add(int64(len(events)))
		}
		w.WriteHeader(http.StatusOK)
	}))

	sub := fmt.Sprintf(`{"schemaVersion":"2022-12-13","types":["platform"],`+
		`"buffering":{"maxItems":1000,"maxBytes":262144,"timeoutMs":100},`+
		`"destination":{"protocol":"HTTP","URI":"http://%s/"}}`, "sandbox.localdomain:4323")
	req, _ = http.NewRequest(http.MethodPut, "http://"+api+"/2022-07-01/telemetry", bytes.NewBufferString(sub))
	req.Header.Set("Lambda-Extension-Identifier", id)
	req.Header.Set("Content-Type", "application/json")
	resp, err = client.Do(req)
	if err != nil || resp.StatusCode/100 != 2 {
		fail("subscribe", err, resp)
	}
	io.Copy(io.Discard, resp.Body)
	resp.Body.Close()

	for {
		req, _ = http.NewRequest(http.MethodGet, base+"/event/next", nil)
		req.Header.Set("Lambda-Extension-Identifier", id)
		resp, err = client.Do(req)
		if err != nil {
			fail("event/next", err, nil)
		}
		var event struct {
			EventType string `json:"eventType"`
		}
		json.NewDecoder(resp.Body).Decode(&event)
		resp.Body.Close()
		if event.EventType == "SHUTDOWN" {
			fmt.Fprintf(os.Stderr, "go-extension: shutdown after %d telemetry events\n", received.Load())
			return
		}
	}
}

func fail(step string, err error, resp *http.Response) {
	if resp != nil {
		fmt.Fprintf(os.Stderr, "go-extension: %s: status %s\n", step, resp.Status)
	} else {
		fmt.Fprintf(os.Stderr, "go-extension: %s: %v\n", step, err)
	}
	os.Exit(2)
}
