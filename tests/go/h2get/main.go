// h2get: GETs each URL over HTTP/2 with Go's client (golang.org/x/net/http2),
// prior knowledge on plain TCP, and prints one line per URL:
//
//	URL status content-length-field body-bytes
//
// ("-" for a field that is absent), or "URL error TEXT" when the exchange
// failed. Exits 1 when any failed.
package main

import (
	"crypto/tls"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"time"

	"golang.org/x/net/http2"
)

func main() {
	client := &http.Client{
		Timeout: 20 * time.Second,
		Transport: &http2.Transport{
			AllowHTTP: true,
			DialTLS: func(network, addr string, _ *tls.Config) (net.Conn, error) {
				return net.Dial(network, addr)
			},
		},
	}
	failed := false
	for _, url := range os.Args[1:] {
		resp, err := client.Get(url)
		if err == nil {
			var body []byte
			body, err = io.ReadAll(resp.Body)
			resp.Body.Close()
			if err == nil {
				length := "-"
				if v, ok := resp.Header["Content-Length"]; ok {
					length = v[0]
				}
				fmt.Printf("%s %d %s %d\n", url, resp.StatusCode, length, len(body))
				continue
			}
		}
		failed = true
		fmt.Printf("%s error %v\n", url, err)
	}
	if failed {
		os.Exit(1)
	}
}
