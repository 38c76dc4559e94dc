// The Go reference of the benchmarks: a net/http server doing the worker's per-request work in small,
// a session cookie look-up (a new session and its cookie when the request has none), then a small
// answer. Plain HTTP/1.1 on a Unix socket, or HTTPS (HTTP/2 by ALPN) on a TCP port.
//
//	goref -unix /path.sock -body '{"code":0}'
//	goref -tls 127.0.0.1:8443 -cert cert.pem -key key.pem -body 'hello'
package main

import (
	"crypto/rand"
	"encoding/hex"
	"flag"
	"log"
	"net"
	"net/http"
	"os"
	"sync"
	"time"
)

type store struct {
	mu       sync.RWMutex
	sessions map[string]time.Time
}

func (s *store) touch(id string) bool {
	s.mu.RLock()
	_, ok := s.sessions[id]
	s.mu.RUnlock()
	if ok {
		s.mu.Lock()
		s.sessions[id] = time.Now()
		s.mu.Unlock()
	}
	return ok
}

func (s *store) create() string {
	b := make([]byte, 16)
	rand.Read(b)
	id := hex.EncodeToString(b)
	s.mu.Lock()
	s.sessions[id] = time.Now()
	s.mu.Unlock()
	return id
}

func main() {
	unix := flag.String("unix", "", "Unix socket path")
	tlsAddr := flag.String("tls", "", "TLS address")
	cert := flag.String("cert", "", "certificate")
	key := flag.String("key", "", "key")
	body := flag.String("body", "hello, world\n", "answer body")
	ctype := flag.String("type", "text/plain", "answer content type")
	flag.Parse()
	st := &store{sessions: map[string]time.Time{}}
	answer := []byte(*body)
	h := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		c, err := r.Cookie("SESSIONID")
		if err != nil || !st.touch(c.Value) {
			http.SetCookie(w, &http.Cookie{Name: "SESSIONID", Value: st.create(), Path: "/", HttpOnly: true, Secure: true,
				SameSite: http.SameSiteStrictMode})
		}
		w.Header().Set("Content-Type", *ctype)
		w.Write(answer)
	})
	srv := &http.Server{Handler: h}
	if *unix != "" {
		os.Remove(*unix)
		l, err := net.Listen("unix", *unix)
		if err != nil {
			log.Fatal(err)
		}
		log.Fatal(srv.Serve(l))
	}
	srv.Addr = *tlsAddr
	log.Fatal(srv.ListenAndServeTLS(*cert, *key))
}
